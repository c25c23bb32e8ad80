// Reads that valid lines serve whole, beside the traffic that changes those lines: writes in
// flight and acknowledged, flushes, copies that end later, failed copies and read-ahead streams.
// Every read is checked against a flat reference copy of the logical data.

#include <algorithm>

#include "cache_fixture.h"
#include "kx_io_engine.h"
#include "kx_runtime_services.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;
using iotest::HostRequest;

constexpr uint16_t kHandle = 3;

uint32_t ownCompletions;

void CountOwnCompletion(KX_IOC*)
{
    ownCompletions += 1;
}

KX_CACHE_TAG* TagOf(uint64_t lba, uint32_t sectorSize = 512)
{
    return KX_FindLineTag(KX_DEVICE_HANDLE{kHandle, 0}, lba,
                          sectorSize == 4096 ? KX_IOC_FLAG_4K : 0);
}

class ReadHit : public CacheTest {
  protected:
    // The members' sectors under the layout model, as the reference.
    std::vector<uint8_t> FromMembers(const ArrayShape& shape, uint64_t capacity)
    {
        const uint32_t size = shape.sectorSize;
        std::vector<uint8_t> reference(capacity * size);
        for (uint64_t lba = 0; lba < capacity; ++lba) {
            const iotest::Place place = iotest::ModelPlaces(shape, lba)[0];
            std::memcpy(
                &reference[lba * size],
                Member(place.span, place.column)
                    .Sector(Element(place.span, place.column)->DataStart + place.memberSector),
                size);
        }
        return reference;
    }

    void FillMembers(const ArrayShape& shape)
    {
        for (uint32_t span = 0; span < shape.spans; ++span) {
            for (uint32_t column = 0; column < shape.members; ++column) {
                kxtest::FakeDisk& disk = Member(span, column);
                // Mirror copies hold the same data, so that a read of either is the reference.
                disk.FillPattern(0, disk.sectors, static_cast<uint8_t>(span * 31 + 7));
            }
        }
    }

    // A cached array over members of a known pattern; its logical data, as the reference.
    std::vector<uint8_t> CachedArrayOfPattern(const ArrayShape& shape)
    {
        EnableCache(MakeArray(shape));
        FillMembers(shape);
        return FromMembers(shape, devices.back()->Capacity);
    }

    // Writes every dirty line back, checks that the members hold the reference, and ends.
    void FlushCheckAndFinish(const ArrayShape& shape, const std::vector<uint8_t>& reference)
    {
        FlushAll();
        ExpectMembersHold(shape, reference);
        Finish();
    }
};

// A hit takes no block, no buffer and no member: with every block of the pool held elsewhere it
// still completes at once, while a miss waits for a block. It counts and samples as a hit, and
// leaves its line unlocked at the head of the list it came from. The caller's block may bear the
// core's signature, as the miniport's do; a block of the core's own pool takes the machine.
TEST_F(ReadHit, AHitNeedsNoBlockAndCountsAsAHit)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    std::vector<uint8_t> reference = CachedArrayOfPattern(shape);
    std::mt19937 random(21);
    // Line 0 clean, line 1 dirty, line 2 clean: each of them at some place in its list.
    ASSERT_EQ(RunOne(Read(0, 128, 512)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Write(128, 128, 512, random, &reference)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Read(256, 128, 512)), KX_STATUS_SUCCESS);

    KX_IOC* own = fx.GetIoc();
    std::vector<KX_IOC*> held;
    while (KX_FreeIocCount != 0) {
        held.push_back(fx.GetIoc());
    }
    for (const uint64_t lba : {40ull, 130ull, 264ull}) {
        SCOPED_TRACE(lba);
        const KX_CACHE_STATISTICS before = KX_CacheStats;
        const uint32_t samples = KX_CacheReadHitSamples();
        const size_t issues = fx.busIssues.size();
        KX_LRU_LIST* list = TagOf(lba)->List;
        HostRequest* hit = Read(lba, 8, 512);
        if (lba == 130) {
            hit->ioc->Signature = KX_IOC_SIGNATURE;
        }
        Issue(hit);
        ASSERT_EQ(hit->completions, 1u) << "the hit waited";
        ASSERT_EQ(hit->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(hit->data->data(), &reference[lba * 512], 8 * 512), 0);
        EXPECT_EQ(fx.busIssues.size(), issues);
        EXPECT_EQ(KX_CacheStats.BufferedReadHits, before.BufferedReadHits + 1);
        EXPECT_EQ(KX_CacheStats.ReadHits, before.ReadHits + 1);
        EXPECT_EQ(KX_CacheStats.StreamLookups, before.StreamLookups + 1);
        EXPECT_EQ(KX_CacheStats.CachedPolicies, before.CachedPolicies + 1);
        EXPECT_EQ(KX_CacheReadHitSamples(), samples + 1);
        KX_CACHE_TAG* tag = TagOf(lba);
        EXPECT_EQ(tag->Owner, nullptr);
        EXPECT_EQ(tag->List, list);
        EXPECT_EQ(list->Head, tag);
        EXPECT_EQ(KX_GenericStats.RequestsInFlight, 0u);
        EXPECT_EQ(KX_GenericStats.HostRequestsInFlight, 0u);
        EXPECT_EQ(KX_GenericStats.BufferedCopies, 0u);
        EXPECT_EQ(KX_ActiveIocCount, 0u);
    }
    kxtest::HostData ownData(4096, 4096);
    own->Device = kHandle;
    own->Flags = KX_IOC_FLAG_READ;
    own->Lba = 16;
    own->SectorCount = 8;
    own->Callback = CountOwnCompletion;
    ownData.AttachTo(own, kxtest::kHostMemoryId);
    ownCompletions = 0;
    KX_PerformIo(own);
    EXPECT_EQ(ownCompletions, 0u) << "a block of the pool took the short path";
    // Sectors the line does not hold are a miss: it waits for a block, and a hit that comes
    // after it waits its turn behind it.
    HostRequest* miss = Read(600, 8, 512);
    Issue(miss);
    HostRequest* behind = Read(48, 8, 512);
    Issue(behind);
    fx.Drain();
    EXPECT_EQ(miss->completions, 0u);
    EXPECT_EQ(behind->completions, 0u);
    for (KX_IOC* ioc : held) {
        KX_FreeIoc(ioc);
    }
    RunUntilIdle();
    ASSERT_EQ(ownCompletions, 1u);
    EXPECT_EQ(own->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(ownData.data(), &reference[16 * 512], 8 * 512), 0);
    KX_FreeIoc(own);
    ASSERT_EQ(miss->completions, 1u);
    ASSERT_EQ(behind->completions, 1u);
    EXPECT_EQ(std::memcmp(miss->data->data(), &reference[600 * 512], 8 * 512), 0);
    EXPECT_EQ(std::memcmp(behind->data->data(), &reference[48 * 512], 8 * 512), 0);
    // Admission's limits hold hits too: at the request limit a hit waits until it reopens.
    KX_ActiveIoCount = KX_IosPerUnitLimit;
    HostRequest* limited = Read(56, 8, 512);
    Issue(limited);
    fx.Drain();
    EXPECT_EQ(limited->completions, 0u);
    KX_ActiveIoCount = 0;
    KX_FreeIoc(nullptr);
    RunUntilIdle();
    ASSERT_EQ(limited->completions, 1u);
    EXPECT_EQ(std::memcmp(limited->data->data(), &reference[56 * 512], 8 * 512), 0);
    // A request admitted but waiting for its piece's block keeps its turn in the generic start
    // queue: a hit that comes after it waits behind it.
    held.clear();
    while (KX_FreeIocCount > 1) {
        held.push_back(fx.GetIoc());
    }
    HostRequest* waiting = Read(700, 8, 512);
    Issue(waiting);
    HostRequest* after = Read(64, 8, 512);
    Issue(after);
    fx.Drain();
    EXPECT_EQ(waiting->completions, 0u);
    EXPECT_EQ(after->completions, 0u);
    for (KX_IOC* ioc : held) {
        KX_FreeIoc(ioc);
    }
    RunUntilIdle();
    ASSERT_EQ(waiting->completions, 1u);
    ASSERT_EQ(after->completions, 1u);
    EXPECT_EQ(std::memcmp(after->data->data(), &reference[64 * 512], 8 * 512), 0);
    FlushAll();
    Finish();
}

// With the core's own list copy a hit inside one of the line's buffers into one host entry is
// copied in place, and one across two of the line's buffers or into a host buffer of two
// entries takes the copy service: each returns the reference data, completes once and leaves
// its line unlocked at the head of its list, the line that led before now second.
TEST_F(ReadHit, TheCoresOwnCopyServesEveryShapeOfHit)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    std::vector<uint8_t> reference = CachedArrayOfPattern(shape);
    fx.services.MemMoveList = KX_OsMemMoveList;
    ASSERT_EQ(RunOne(Read(0, 128, 512)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Read(128, 128, 512)), KX_STATUS_SUCCESS);
    struct Case {
        const char* name;
        uint64_t lba;
        uint32_t sectors;
        uint32_t hostEntryBytes; // 0: one entry for the whole request
    };
    const Case cases[] = {
        {"inside one buffer, at an offset", 40, 8, 0},
        {"the line's last sectors", 248, 8, 0},
        {"across two of the line's buffers", 28, 8, 0},
        {"into a host buffer of two entries", 72, 16, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KX_CACHE_TAG* tag = TagOf(c.lba);
        ASSERT_NE(tag, nullptr);
        KX_LRU_LIST* list = tag->List;
        const uint32_t entries = list->Entries;
        KX_CACHE_TAG* head = list->Head;
        const KX_CACHE_STATISTICS before = KX_CacheStats;
        const size_t issues = fx.busIssues.size();
        HostRequest* hit = Read(c.lba, c.sectors, 512);
        if (c.hostEntryBytes != 0) {
            hit->data = std::make_unique<kxtest::HostData>(c.sectors * 512, c.hostEntryBytes);
            hit->data->AttachTo(hit->ioc, kxtest::kHostMemoryId);
        }
        Issue(hit);
        ASSERT_EQ(hit->completions, 1u);
        ASSERT_EQ(hit->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(hit->data->data(), &reference[c.lba * 512], c.sectors * 512), 0);
        EXPECT_EQ(fx.busIssues.size(), issues);
        EXPECT_EQ(KX_CacheStats.BufferedReadHits, before.BufferedReadHits + 1);
        EXPECT_EQ(tag->Owner, nullptr);
        EXPECT_EQ(tag->List, list);
        EXPECT_EQ(list->Entries, entries);
        EXPECT_EQ(list->Head, tag);
        EXPECT_EQ(tag->LruPrev, nullptr);
        if (head != tag) {
            EXPECT_EQ(tag->LruNext, head);
            EXPECT_EQ(head->LruPrev, tag);
        }
        EXPECT_EQ(KX_GenericStats.BufferedCopies, 0u);
        EXPECT_EQ(KX_ActiveIocCount, 0u);
    }
    FlushAll();
    Finish();
}

// A copy in place from a clean line is over before anything else runs, so it holds no lock:
// the line goes to the head of the clean list at once (staying put when it leads already), and
// with no free or ghost tag left it can be taken for other data while the hit's completion is
// still queued. That completion returns the data copied before, once, and leaves the tag taken
// meanwhile alone.
TEST_F(ReadHit, ACopyInPlaceLeavesItsLineFreeToTakeBeforeItsCompletionRuns)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    std::vector<uint8_t> reference = CachedArrayOfPattern(shape);
    fx.services.MemMoveList = KX_OsMemMoveList;
    ASSERT_EQ(RunOne(Read(0, 128, 512)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Read(128, 128, 512)), KX_STATUS_SUCCESS);
    KX_CACHE_TAG* first = TagOf(0);
    KX_CACHE_TAG* second = TagOf(128);
    ASSERT_EQ(KX_CleanLru.Head, second);
    ASSERT_EQ(KX_CleanLru.Tail, first);
    const uint32_t buffers = KX_CleanLru.Buffers;

    // The leading line's hit leaves the list as it was.
    HostRequest* lead = Read(136, 8, 512);
    Issue(lead);
    ASSERT_EQ(lead->completions, 1u);
    EXPECT_EQ(std::memcmp(lead->data->data(), &reference[136 * 512], 8 * 512), 0);
    EXPECT_EQ(KX_CleanLru.Head, second);
    EXPECT_EQ(KX_CleanLru.Tail, first);
    EXPECT_EQ(second->LruNext, first);
    EXPECT_EQ(first->LruPrev, second);
    EXPECT_EQ(KX_CleanLru.Entries, 2u);
    EXPECT_EQ(KX_CleanLru.Buffers, buffers);

    // Only the two lines are left to take.
    KX_IOC* taker = fx.GetIoc();
    std::vector<KX_CACHE_TAG*> taken;
    while (KX_FreeCacheTagCount != 0 || KX_GhostLru.Entries != 0) {
        taken.push_back(KX_GetFreeTag(taker));
    }
    // The hit's completion stays queued until the ready queue runs.
    const KX_CACHE_STATISTICS before = KX_CacheStats;
    HostRequest* hit = Read(40, 8, 512);
    KX_InCallbackLoop += 1;
    Issue(hit);
    EXPECT_EQ(hit->completions, 0u);
    EXPECT_EQ(std::memcmp(hit->data->data(), &reference[40 * 512], 8 * 512), 0);
    EXPECT_EQ(KX_CacheStats.ReadHits, before.ReadHits + 1);
    EXPECT_EQ(KX_CacheStats.BufferedReadHits, before.BufferedReadHits + 1);
    EXPECT_EQ(first->Owner, nullptr);
    EXPECT_EQ(first->List, &KX_CleanLru);
    EXPECT_EQ(KX_CleanLru.Head, first);
    EXPECT_EQ(KX_CleanLru.Tail, second);
    EXPECT_EQ(first->LruNext, second);
    EXPECT_EQ(second->LruPrev, first);
    EXPECT_EQ(second->LruNext, nullptr);
    EXPECT_EQ(KX_CleanLru.Entries, 2u);
    EXPECT_EQ(KX_CleanLru.Buffers, buffers);
    // The oldest line first, then the hit's own.
    EXPECT_EQ(KX_GetFreeTag(taker), second);
    EXPECT_EQ(KX_GetFreeTag(taker), first);
    EXPECT_EQ(KX_CleanLru.Entries, 0u);
    EXPECT_EQ(TagOf(0), nullptr);
    KX_InCallbackLoop -= 1;
    KX_RunCallbackQueue();
    ASSERT_EQ(hit->completions, 1u);
    EXPECT_EQ(hit->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(hit->data->data(), &reference[40 * 512], 8 * 512), 0);
    EXPECT_EQ(first->List, nullptr);
    EXPECT_EQ(first->Owner, nullptr);
    EXPECT_EQ(TagOf(0), nullptr);
    EXPECT_EQ(KX_CleanLru.Entries, 0u);
    EXPECT_EQ(KX_GenericStats.BufferedCopies, 0u);
    EXPECT_EQ(KX_ActiveIocCount, 0u);
    for (KX_CACHE_TAG* tag : {first, second}) {
        KX_FreeTag(tag);
    }
    for (KX_CACHE_TAG* tag : taken) {
        KX_FreeTag(tag);
    }
    KX_FreeIoc(taker);
    // The line is read from the members again.
    const size_t issues = fx.busIssues.size();
    HostRequest* again = Read(40, 8, 512);
    Issue(again);
    RunUntilIdle();
    ASSERT_EQ(again->completions, 1u);
    EXPECT_EQ(std::memcmp(again->data->data(), &reference[40 * 512], 8 * 512), 0);
    EXPECT_GT(fx.busIssues.size(), issues);
    FlushAll();
    Finish();
}

// Writes in flight beside reads of their lines, with the members slow enough for the reads to
// come while the writes run: every sector a read returns is wholly the old or wholly the new
// data, and a read issued after the write was acknowledged returns the new data.
struct RaceCase {
    std::string name;
    ArrayShape shape;
    bool writeBack; // else writes go through to the members, reads still cached
};

void PrintTo(const RaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class HitRace : public ReadHit, public ::testing::WithParamInterface<RaceCase> {};

struct PendingRead {
    HostRequest* request;
    bool afterAck; // issued once the write had completed
};

TEST_P(HitRace, AHitReturnsOldOrNewDataWhollyAndNeverStaleAfterTheAck)
{
    const ArrayShape& shape = GetParam().shape;
    const uint32_t size = shape.sectorSize;
    const uint32_t lineSectors = size == 4096 ? 16 : 128;
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    device->CachePolicy = GetParam().writeBack
                              ? KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD
                              : KX_CACHE_POLICY_READ_AHEAD;
    FillMembers(shape);
    std::vector<uint8_t> reference = FromMembers(shape, device->Capacity);
    const uint64_t hot = 4 * lineSectors;
    std::mt19937 random(31 + size + (GetParam().writeBack ? 1 : 0) + shape.members);
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        disk->delayMs = 1;
    }
    const uint64_t hitsBefore = KX_CacheStats.BufferedReadHits;
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        Flushing(random() % 2 == 0);
        // Lines the reads can hit.
        for (uint64_t lba = 0; lba < hot; lba += lineSectors) {
            if (random() % 2 == 0) {
                ASSERT_EQ(RunOne(Read(lba, lineSectors, size)), KX_STATUS_SUCCESS);
            }
        }
        const std::vector<uint8_t> old = reference;
        const uint32_t sectors = 1 + random() % (lineSectors + lineSectors / 2);
        const uint64_t at = random() % (hot - sectors + 1);
        HostRequest* write = Write(at, sectors, size, random, &reference);
        Issue(write);
        std::vector<PendingRead> reads;
        for (int step = 0; step < 8; ++step) {
            for (int k = 0; k < 2; ++k) {
                const uint32_t n = 1 + random() % (lineSectors / 2);
                const uint64_t lba = random() % (hot - n + 1);
                HostRequest* read = Read(lba, n, size);
                reads.push_back({read, write->completions != 0});
                Issue(read);
            }
            fx.AdvanceMs(1);
            fx.Drain();
        }
        RunUntilIdle();
        ASSERT_EQ(write->completions, 1u);
        ASSERT_EQ(write->status, KX_STATUS_SUCCESS);
        for (const PendingRead& pending : reads) {
            const KX_IOC* ioc = pending.request->ioc;
            ASSERT_EQ(pending.request->completions, 1u);
            ASSERT_EQ(pending.request->status, KX_STATUS_SUCCESS);
            for (uint32_t s = 0; s < ioc->SectorCount; ++s) {
                const uint64_t lba = ioc->Lba + s;
                const uint8_t* got = pending.request->data->data() + uint64_t(s) * size;
                const bool isNew = std::memcmp(got, &reference[lba * size], size) == 0;
                const bool isOld = std::memcmp(got, &old[lba * size], size) == 0;
                ASSERT_TRUE(isNew || (isOld && !pending.afterAck))
                    << "sector " << lba << " of a read at " << ioc->Lba
                    << (pending.afterAck ? " after the ack" : " in flight");
            }
        }
    }
    EXPECT_GT(KX_CacheStats.BufferedReadHits, hitsBefore + 100);
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        disk->delayMs = 0;
    }
    FlushCheckAndFinish(shape, reference);
}

std::vector<RaceCase> RaceCases()
{
    std::vector<RaceCase> cases;
    for (const bool writeBack : {true, false}) {
        const std::string mode = writeBack ? "_WriteBack" : "_WriteThrough";
        cases.push_back({"Raid0x2" + mode, {KX_LEVEL_MIRROR, 2, 1, 512, {}, 2048}, writeBack});
        cases.push_back({"Raid1" + mode, {KX_LEVEL_MIRROR, 1, 2, 512, {}, 2048}, writeBack});
        cases.push_back({"Raid10_4K" + mode, {KX_LEVEL_MIRROR, 2, 2, 4096, {}, 512}, writeBack});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Levels, HitRace, ::testing::ValuesIn(RaceCases()),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                             return info.param.name;
                         });

// A line whose lock is held by a flush writing it, or by a miss reading its other sectors,
// serves no hit until the holder is done: the hit waits for the lock, returns the line's data,
// and the line ends unlocked on the list its state names.
struct HolderCase {
    std::string name;
    bool flush; // else a miss of the line's last sub-block
};

void PrintTo(const HolderCase& c, std::ostream* os)
{
    *os << c.name;
}

class HitHolder : public ReadHit, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HitHolder, AHitWaitsForTheHolderOfItsLine)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    std::vector<uint8_t> reference = CachedArrayOfPattern(shape);
    std::mt19937 random(71);
    ASSERT_EQ(RunOne(Write(0, 32, 512, random, &reference)), KX_STATUS_SUCCESS);
    if (!GetParam().flush) {
        FlushAll();
    }
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        disk->delayMs = 5;
    }
    HostRequest* miss = nullptr;
    if (GetParam().flush) {
        Flushing(true);
        KX_FlushDirtyTags();
    } else {
        miss = Read(100, 8, 512);
        Issue(miss);
    }
    fx.Drain();
    ASSERT_NE(TagOf(0)->Owner, nullptr) << "nothing holds the line";
    HostRequest* hit = Read(8, 8, 512);
    Issue(hit);
    fx.AdvanceMs(1);
    fx.Drain();
    EXPECT_EQ(hit->completions, 0u) << "the hit did not wait for the line's holder";
    RunUntilIdle();
    ASSERT_EQ(hit->completions, 1u);
    EXPECT_EQ(std::memcmp(hit->data->data(), &reference[8 * 512], 8 * 512), 0);
    if (miss != nullptr) {
        ASSERT_EQ(miss->completions, 1u);
        EXPECT_EQ(std::memcmp(miss->data->data(), &reference[100 * 512], 8 * 512), 0);
    }
    KX_CACHE_TAG* tag = TagOf(0);
    EXPECT_EQ(tag->Owner, nullptr);
    EXPECT_EQ(tag->List, &KX_CleanLru);
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        disk->delayMs = 0;
    }
    HostRequest* again = Read(0, 128, 512);
    ASSERT_EQ(RunOne(again), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(again->data->data(), reference.data(), 128 * 512), 0);
    ExpectMembersHold(shape, reference);
    Finish();
}

INSTANTIATE_TEST_SUITE_P(Holders, HitHolder,
                         ::testing::Values(HolderCase{"Flush", true}, HolderCase{"Miss", false}),
                         [](const ::testing::TestParamInfo<HolderCase>& info) {
                             return info.param.name;
                         });

// A platform whose list copy ends later: the copies wait here until the test ends them.
std::vector<KX_IOC*> deferredCopies;

void DeferredMemMoveList(KX_IOC* ioc)
{
    deferredCopies.push_back(ioc);
}

// While a hit's copy is under way its line stays locked and on no list: a write to it, a
// second read of it and the flusher wait, and the first read returns the data of before the
// write, the second the data of after it.
TEST_F(ReadHit, ALineStaysLockedUntilTheHitsCopyEnds)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096};
    std::vector<uint8_t> reference = CachedArrayOfPattern(shape);
    std::mt19937 random(41);
    ASSERT_EQ(RunOne(Write(0, 128, 512, random, &reference)), KX_STATUS_SUCCESS);
    const std::vector<uint8_t> old = reference;

    fx.services.MemMoveList = DeferredMemMoveList;
    HostRequest* first = Read(16, 8, 512);
    Issue(first);
    ASSERT_EQ(deferredCopies.size(), 1u);
    KX_CACHE_TAG* tag = TagOf(0);
    EXPECT_EQ(tag->Owner, first->ioc);
    EXPECT_EQ(tag->List, nullptr);
    HostRequest* write = Write(12, 16, 512, random, &reference);
    Issue(write);
    HostRequest* second = Read(16, 8, 512);
    Issue(second);
    Flushing(true);
    KX_FlushDirtyTags();
    RunUntilIdle();
    EXPECT_EQ(first->completions, 0u);
    EXPECT_EQ(write->completions, 0u);
    EXPECT_EQ(second->completions, 0u);
    ASSERT_EQ(deferredCopies.size(), 1u) << "another copy ran on the locked line";

    // The copies end one by one, in the order they were asked for.
    for (int guard = 0; guard < 10 && !deferredCopies.empty(); ++guard) {
        KX_IOC* copy = deferredCopies.front();
        deferredCopies.erase(deferredCopies.begin());
        KX_OsMemMoveList(copy);
        RunUntilIdle();
    }
    EXPECT_TRUE(deferredCopies.empty());
    ASSERT_EQ(first->completions, 1u);
    ASSERT_EQ(write->completions, 1u);
    ASSERT_EQ(second->completions, 1u);
    EXPECT_EQ(std::memcmp(first->data->data(), &old[16 * 512], 8 * 512), 0);
    EXPECT_EQ(std::memcmp(second->data->data(), &reference[16 * 512], 8 * 512), 0);
    fx.services.MemMoveList = KX_OsMemMoveList;
    FlushCheckAndFinish(shape, reference);
}

// A hit whose caller's buffer is too short for it fails with the copy's status; the line keeps
// its dirty sectors, drops what the members hold, and every later read is right.
TEST_F(ReadHit, ACopyThatFailsEndsTheReadAndTheLineKeepsItsDirtyData)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096};
    std::vector<uint8_t> reference = CachedArrayOfPattern(shape);
    std::mt19937 random(51);
    fx.services.MemMoveList = KX_OsMemMoveList;
    ASSERT_EQ(RunOne(Read(0, 128, 512)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Write(40, 8, 512, random, &reference)), KX_STATUS_SUCCESS);

    HostRequest* shortBuffer = Read(36, 16, 512);
    shortBuffer->data = std::make_unique<kxtest::HostData>(4096, 4096);
    shortBuffer->data->AttachTo(shortBuffer->ioc, kxtest::kHostMemoryId);
    EXPECT_EQ(RunOne(shortBuffer), KX_STATUS_BUFFER_TOO_SMALL);
    KX_CACHE_TAG* tag = TagOf(0);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->Owner, nullptr);
    EXPECT_EQ(tag->List, &KX_DirtyLru);
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        EXPECT_EQ(tag->ValidMask[i], tag->Image.DirtyMask[i]) << "sub-block " << i;
    }
    HostRequest* again = Read(0, 128, 512);
    ASSERT_EQ(RunOne(again), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(again->data->data(), reference.data(), 128 * 512), 0);
    FlushCheckAndFinish(shape, reference);
}

// A sequential stream of reads on a RAID5 array with read caching reads ahead as on any other
// level: lines ahead of the stream are read, and the stream's later reads hit them with the
// data the members hold.
TEST_F(ReadHit, AStreamOnAParityArrayReadsAhead)
{
    const ArrayShape shape{KX_LEVEL_PARITY, 1, 3, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    device->Capacity = 4096 / 128 * 128 * 2;
    device->CachePolicy = KX_CACHE_POLICY_READ_AHEAD;
    ReserveSplitChildren(100);
    const std::vector<uint8_t> zeros(64 * 512, 0);
    const uint32_t linesBefore = KX_CacheStats.ReadAheadLines;
    for (uint64_t lba = 0; lba < 2048; lba += 64) {
        HostRequest* read = Read(lba, 64, 512);
        ASSERT_EQ(RunOne(read), KX_STATUS_SUCCESS);
        ASSERT_EQ(std::memcmp(read->data->data(), zeros.data(), zeros.size()), 0) << lba;
    }
    EXPECT_GT(KX_CacheStats.ReadAheadLines, linesBefore) << "the stream read nothing ahead";
    EXPECT_GT(KX_CacheStats.ReadAheadTagHits, 0u) << "no read found a line read ahead";
    Finish();
}

// A sequential stream of small reads that the cache serves goes on being followed: it starts
// the read-ahead of the lines ahead, whose reads are then hits on read-ahead lines, and a write
// over a read-ahead line is what the next hit returns.
TEST_F(ReadHit, AStreamOfHitsStartsReadAheadAndAWriteIsNeverReadStale)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 2, 1, 512, {}, 8192};
    std::vector<uint8_t> reference = CachedArrayOfPattern(shape);
    std::mt19937 random(61);
    // The first read of each sub-block is a miss; the next three of it are hits.
    auto readAt = [&](uint64_t lba) {
        HostRequest* read = Read(lba, 8, 512);
        ASSERT_EQ(RunOne(read), KX_STATUS_SUCCESS);
        ASSERT_EQ(std::memcmp(read->data->data(), &reference[lba * 512], 8 * 512), 0) << lba;
    };
    const uint64_t hitsBefore = KX_CacheStats.BufferedReadHits + KX_CacheStats.ReadAheadTagHits;
    for (uint64_t lba = 0; lba < 64; lba += 8) {
        readAt(lba);
    }
    EXPECT_GE(KX_CacheStats.BufferedReadHits + KX_CacheStats.ReadAheadTagHits, hitsBefore + 6);
    EXPECT_GT(KX_CacheStats.ReadAheadLines, 0u) << "the stream of hits started no read-ahead";
    EXPECT_EQ(TagOf(9 * 128), nullptr) << "the first read-ahead reaches line 9";
    // A stream of hits alone, on the lines read ahead: it reads ahead further itself.
    const uint32_t aheadHits = KX_CacheStats.ReadAheadTagHits;
    const size_t issues = fx.busIssues.size();
    for (uint64_t lba = 128; lba < 256; lba += 8) {
        readAt(lba);
    }
    EXPECT_GT(KX_CacheStats.ReadAheadTagHits, aheadHits + 8);
    ASSERT_NE(TagOf(9 * 128), nullptr) << "the stream of hits read nothing ahead";
    EXPECT_NE(TagOf(9 * 128)->Flags & KX_TAG_READ_AHEAD, 0u);
    uint32_t lineReads = 0;
    for (size_t i = issues; i < fx.busIssues.size(); ++i) {
        const kxtest::BusIssue& issue = fx.busIssues[i];
        lineReads +=
            (issue.flags & KX_IOC_FLAG_READ) != 0 && (issue.flags & KX_IOC_FLAG_READ_AHEAD) == 0;
    }
    EXPECT_EQ(lineReads, 0u) << "a read-ahead line was read again";
    ASSERT_EQ(RunOne(Write(300, 20, 512, random, &reference)), KX_STATUS_SUCCESS);
    for (uint64_t lba = 256; lba < 384; lba += 8) {
        readAt(lba);
    }
    FlushCheckAndFinish(shape, reference);
}

} // namespace
