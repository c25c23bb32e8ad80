// The tag lists and the lock driven by hand: the elevator order of the sorted dirty list (also
// over lines restored in any order), the sharing rule of the lock, the ghost limit, the free-tag
// waiters, and the flush-data block after a stop and restart.

#include "cache_fixture.h"

namespace {

using cachetest::CacheTest;

class Tags : public CacheTest {
  protected:
    Tags() : CacheTest({.iocs = 64, .buffers = 16}) {}

    KX_CACHE_TAG* Line(uint64_t lba)
    {
        KX_IOC probe{};
        KX_CACHE_TAG* tag = KX_GetFreeTag(&probe);
        tag->Image.Handle = 3;
        tag->Image.Lba = lba;
        return tag;
    }

    std::vector<uint64_t> TakeAll()
    {
        std::vector<uint64_t> order;
        while (KX_DirtyLru.Entries != 0) {
            KX_CACHE_TAG* tag = KX_TakeLruTail(&KX_DirtyLru);
            order.push_back(tag->Image.Lba);
            KX_FreeTag(tag);
        }
        return order;
    }
};

TEST_F(Tags, TheSortedDirtyListSweepsUpwardsAndWraps)
{
    KX_SortedDirtyFlush = 1;
    KX_CACHE_TAG* a = Line(128);
    KX_CACHE_TAG* b = Line(256);
    KX_CACHE_TAG* c = Line(384);
    KX_AddTagToDirtyLru(a);
    KX_AddTagToDirtyLru(b);
    KX_AddTagToDirtyLru(c);
    EXPECT_EQ(KX_DirtyLru.Head, c);
    EXPECT_EQ(KX_DirtyLru.Tail, a);
    EXPECT_EQ(KX_DirtyLru.Cursor, a);
    KX_CACHE_TAG* first = KX_TakeLruTail(&KX_DirtyLru);
    EXPECT_EQ(first->Image.Lba, 128u);
    KX_FreeTag(first);
    KX_AddTagToDirtyLru(Line(64));
    EXPECT_EQ(KX_DirtyLru.Tail->Image.Lba, 64u);
    EXPECT_EQ(TakeAll(), (std::vector<uint64_t>{256, 384, 64}));
    fx.ExpectQuiet();
}

// Lines restored from NV memory stand on the dirty list in restore order with no hint or
// cursor; when the sorted mode meets such a list it puts it in order first.
TEST_F(Tags, TheSortedModeOrdersALineListWithoutHintOrCursor)
{
    for (uint64_t lba : {512u, 128u, 1024u, 256u}) {
        KX_AddTagToDirtyLru(Line(lba)); // unsorted: at the head, no hint, no cursor
    }
    EXPECT_EQ(KX_DirtyLru.Cursor, nullptr);
    KX_SortedDirtyFlush = 1;
    KX_AddTagToDirtyLru(Line(640));
    EXPECT_EQ(TakeAll(), (std::vector<uint64_t>{128, 256, 512, 640, 1024}));

    for (uint64_t lba : {384u, 128u}) {
        KX_SortedDirtyFlush = 0;
        KX_AddTagToDirtyLru(Line(lba));
    }
    KX_SortedDirtyFlush = 1;
    EXPECT_EQ(TakeAll(), (std::vector<uint64_t>{128, 384}));
    fx.ExpectQuiet();
}

// The lock's sharing rule: disjoint reads of one line share, an overlapping one waits, and a
// write never shares with a read. Waiters are granted one per release.
TEST_F(Tags, DisjointReadsShareALineAndOverlapsWait)
{
    const iotest::ArrayShape shape{KX_LEVEL_MIRROR, 1, 1, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    std::vector<KX_IOC*> granted;
    auto block = [&](uint32_t flags, uint64_t lba, uint32_t count) {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Flags = flags;
        ioc->WorkLba = lba;
        ioc->SectorCount = count;
        ioc->DeviceKey.Internal = 3;
        ioc->CachePolicy = KX_CACHE_POLICY_BYPASS;
        ioc->pLogicalDevice = device;
        ioc->Callback = [](KX_IOC* done) { done->Status = 77; };
        return ioc;
    };
    KX_IOC* first = block(KX_IOC_FLAG_READ, 0, 8);
    KX_IOC* second = block(KX_IOC_FLAG_READ, 16, 8);
    KX_IOC* overlap = block(KX_IOC_FLAG_READ, 4, 8);
    KX_IOC* write = block(KX_IOC_FLAG_WRITE, 40, 8);
    for (KX_IOC* ioc : {first, second, overlap, write}) {
        KX_LockCacheTag(ioc);
    }
    fx.Drain();
    EXPECT_EQ(first->Status, 77u);
    EXPECT_EQ(second->Status, 77u) << "a disjoint read shares the line";
    EXPECT_NE(overlap->Status, 77u) << "an overlapping read waits";
    EXPECT_NE(write->Status, 77u) << "a write waits for the reads";
    KX_CACHE_TAG* tag = first->pTag;
    KX_UnlockCacheTag(first);
    KX_UnlockCacheTag(second);
    fx.Drain();
    EXPECT_EQ(overlap->Status, 77u);
    EXPECT_NE(write->Status, 77u) << "one waiter per release";
    KX_UnlockCacheTag(overlap);
    fx.Drain();
    EXPECT_EQ(write->Status, 77u);
    KX_UnlockCacheTag(write);
    EXPECT_EQ(tag->Owner, nullptr);
    KX_UnhashTag(tag);
    KX_FreeTag(tag);
    for (KX_IOC* ioc : {first, second, overlap, write}) {
        KX_FreeIoc(ioc);
    }
    Finish();
}

// With the lists at their limit and no ghost, a tag moved to the ghost list goes back to the
// free stack; a request waiting for a tag gets the next one freed.
TEST_F(Tags, GhostsStayWithinTheLimitAndFreedTagsRestartWaiters)
{
    std::vector<KX_CACHE_TAG*> clean;
    for (uint32_t i = 0; i < KX_LruEntriesLimit; ++i) {
        KX_CACHE_TAG* tag = Line(128 * i);
        tag->ValidMask[0] = 1;
        tag->Image.Buffer[0] = 0; // no buffer needed for the count
        KX_AddTagToCleanLru(tag);
        clean.push_back(tag);
    }
    const uint32_t freeBefore = KX_FreeCacheTagCount;
    KX_MoveTagToGhostLru(Line(9999 * 128));
    EXPECT_EQ(KX_GhostLru.Entries, 0u);
    EXPECT_EQ(KX_FreeCacheTagCount, freeBefore);
    for (KX_CACHE_TAG* tag : clean) {
        KX_RemoveTagFromLru(tag);
        tag->ValidMask[0] = 0;
        KX_FreeTag(tag);
    }

    // Every tag locked: the next lock waits, and runs when one is freed.
    std::vector<KX_CACHE_TAG*> all;
    KX_IOC probe{};
    while (KX_FreeCacheTagCount != 0) {
        all.push_back(KX_GetFreeTag(&probe));
    }
    KX_IOC* waiter = fx.GetIoc();
    waiter->Flags = KX_IOC_FLAG_READ;
    waiter->DeviceKey.Internal = 3;
    waiter->Callback = [](KX_IOC* done) { done->Status = 77; };
    KX_LockCacheTag(waiter);
    fx.Drain();
    EXPECT_NE(waiter->Status, 77u);
    KX_FreeTag(all.back());
    all.pop_back();
    fx.Drain();
    EXPECT_EQ(waiter->Status, 77u);
    KX_CACHE_TAG* tag = waiter->pTag;
    KX_UnlockCacheTag(waiter);
    KX_UnhashTag(tag);
    KX_FreeTag(tag);
    for (KX_CACHE_TAG* t : all) {
        KX_FreeTag(t);
    }
    KX_FreeIoc(waiter);
    fx.ExpectQuiet();
}

// A stop frees the delayed flush-data block; once the core runs again the background flush
// starts as before.
TEST_F(Tags, TheDelayedFlushRunsAgainAfterAStopAndRestart)
{
    KX_CoreStopping = 1;
    KX_StartFlushData();
    EXPECT_EQ(fx.PendingTimers(), 0u);
    KX_CoreStopping = 0;
    KX_StartFlushData();
    EXPECT_EQ(fx.PendingTimers(), 1u) << "the flush-data block never starts again";
    fx.RunAllTimers();
    fx.Drain();
    fx.ExpectQuiet();
}

} // namespace

namespace {

// A line holds a range when every sector of it is valid in a sub-block that has a buffer: the
// hit's one test of a line, against a model that looks at each sector's own mask bits (one a
// sector of 512 bytes, eight a sector of 4096), over random masks, buffers and ranges, some
// running past the line.
TEST(TagHoldsRange, MatchesASectorBySectorModel)
{
    std::mt19937 random(19);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        const uint32_t lineSectors = sectorSize == 512 ? 128 : 16;
        const uint32_t subSectors = lineSectors / KX_TAG_SUB_BLOCKS;
        const uint32_t bitsPerSector = 32 / subSectors;
        const uint32_t flags = sectorSize == 4096 ? KX_IOC_FLAG_4K : 0;
        for (int round = 0; round < 20000; ++round) {
            // What lies after the masks and after the buffers is all ones, so that a look past
            // the last sub-block would find one valid there.
            struct {
                KX_CACHE_TAG tag;
                uint64_t after[4];
            } line{};
            std::memset(&line.after, 0xFF, sizeof(line.after));
            KX_CACHE_TAG& tag = line.tag;
            tag.Image.Handle = 0xFFFF;
            tag.Image.Route = 0xFFFF;
            for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
                // Mostly whole masks with a few holes, so that true answers are common.
                const uint32_t holes =
                    random() % 3 == 0 ? 0 : uint32_t(random()) & uint32_t(random());
                tag.ValidMask[i] = random() % 8 == 0 ? 0 : ~holes;
                if (random() % 4 == 0) {
                    tag.ValidMask[i] = uint32_t(random());
                }
                tag.Image.Buffer[i] = random() % 16 == 0 ? 0 : 0x100000 + i * 16384;
            }
            const uint64_t lba = (uint64_t(random()) << 20) + random() % (4 * lineSectors);
            const uint32_t count = random() % (lineSectors + 2);
            const uint32_t first = static_cast<uint32_t>(lba % lineSectors);
            bool want = count != 0 && first + count <= lineSectors;
            for (uint32_t s = first; want && s < first + count; ++s) {
                const uint32_t sub = s / subSectors;
                for (uint32_t b = 0; b < bitsPerSector; ++b) {
                    const uint32_t bit = (s % subSectors) * bitsPerSector + b;
                    want = want && (tag.ValidMask[sub] >> bit & 1) != 0;
                }
                want = want && tag.Image.Buffer[sub] != 0;
            }
            ASSERT_EQ(KX_TagHoldsRange(&tag, lba, count, flags), want)
                << sectorSize << "-byte sectors, lba " << lba << " count " << count;
        }
    }
}

} // namespace
