// What a crash dump leaves in the crashed system's battery-backed memory, and what the next
// boot makes of it. The dump side writes into byte areas laid out as the running instance lays
// them out (a log area with region C, a cache DATA region); the next boot runs the real
// replay over arrays of fake disks, and the results are checked on the member disks against
// the layout model, independently of the code under test.
#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "kx_cache_tag.h"
#include "kx_dump_handover.h"
#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_runtime.h"
#include "kx_task_log.h"
#include "log_area_fixture.h"

namespace {

using iotest::ArrayShape;

constexpr uint32_t kEntries = 64;
constexpr uint32_t kEntriesAt = 4096;

// The NV stores the dump makes into the area, with a power failure after `budget` of them
// (the one that meets the budget gets its first half only).
struct PowerCut {
    uint8_t* area = nullptr;
    size_t bytes = 0;
    int64_t budget = -1; // -1: no failure
    uint32_t stores = 0;
};
PowerCut cut;
void (*realCopy)(void*, const void*, uint16_t, uint16_t, uint32_t);
void (*realZero)(void*, uint16_t, uint32_t);

bool InArea(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return cut.area != nullptr && b >= cut.area && b < cut.area + cut.bytes;
}

// How much of a store of `length` bytes reaches the area; an aligned word goes whole or not
// at all.
uint32_t Allowed(uint32_t length)
{
    cut.stores += 1;
    if (cut.budget < 0 || int64_t(cut.stores) < cut.budget) {
        return length;
    }
    return int64_t(cut.stores) == cut.budget && length > 8 ? length / 2 : 0;
}

void CutCopy(void* to, const void* from, uint16_t a, uint16_t b, uint32_t length)
{
    realCopy(to, from, a, b, InArea(to) ? Allowed(length) : length);
}

void CutZero(void* to, uint16_t id, uint32_t length)
{
    const uint32_t n = InArea(to) ? Allowed(length) : length;
    if (n != 0) {
        realZero(to, id, n);
    }
}

struct Range {
    uint64_t lba;
    uint32_t count;
};

class DumpRanges : public logtest::LogAreaTest {
  protected:
    DumpRanges() : logtest::LogAreaTest(kEntriesAt + kEntries * 32)
    {
        LayOut();
        realCopy = fx.services.CopyMemory;
        realZero = fx.services.ZeroMemory;
        fx.services.CopyMemory = CutCopy;
        fx.services.ZeroMemory = CutZero;
    }
    ~DumpRanges() override
    {
        fx.services.CopyMemory = realCopy;
        fx.services.ZeroMemory = realZero;
        cut = PowerCut{};
        KX_DumpForgetCrashedCore();
        KX_RegionCStack = nullptr;
        KX_RegionCEntryCount = 0;
        KX_RegionCInUse = 0;
        KX_DumpMode = 0;
    }

    void LayOut()
    {
        std::fill(area.begin(), area.end(), 0);
        KX_LOG_AREA_HEADER h{};
        h.Magic = KX_LOG_AREA_MAGIC;
        h.Version = KX_LOG_AREA_VERSION;
        h.RegionC = {kEntriesAt,
                     reinterpret_cast<uint64_t>(area.data()) + kEntriesAt,
                     kEntries * 32,
                     kEntries,
                     32,
                     KX_REGION_C_MAGIC,
                     KX_LOG_REGION_DESCRIPTOR_VERSION};
        std::memcpy(area.data(), &h, sizeof(h));
    }

    KX_DUMP_RANGE_RECORD Record(uint32_t i) const
    {
        KX_DUMP_RANGE_RECORD r;
        std::memcpy(&r, area.data() + kEntriesAt + 32 * i, sizeof(r));
        return r;
    }

    // The dump instance's side: adopts the area and records the writes.
    void Dump(KX_CORE_LOGICAL_DEVICE* device, const std::vector<Range>& writes)
    {
        ASSERT_TRUE(
            KX_AdoptCrashedLogArea(reinterpret_cast<uint64_t>(area.data()), uint32_t(area.size())));
        for (const Range& w : writes) {
            RecordWrite(device, w);
        }
    }

    static void RecordWrite(KX_CORE_LOGICAL_DEVICE* device, const Range& w)
    {
        KX_IOC ioc;
        std::memset(&ioc, 0, sizeof(ioc));
        ioc.Lba = w.lba;
        ioc.SectorCount = w.count;
        KX_DumpRecordStaleRange(&ioc, device);
    }

    // The next boot's start-up over the area as the dump left it.
    void Boot()
    {
        cut = PowerCut{};
        KX_DumpForgetCrashedCore();
        KX_LOG_REGION_DESCRIPTOR c{};
        std::memcpy(&c, area.data() + offsetof(KX_LOG_AREA_HEADER, RegionC), sizeof(c));
        KX_RegionCStack = stack.data();
        KX_InitRegionCStack(&c);
        KX_LoadDumpRanges();
    }

    // Reads through the array as a host would.
    std::vector<uint8_t> Read(uint64_t lba, uint32_t count, uint32_t sectorSize)
    {
        const uint32_t flags = KX_IOC_FLAG_READ | (sectorSize == 4096 ? KX_IOC_FLAG_4K : 0);
        iotest::HostRequest* r = NewRequest(3, flags, lba, count, 4096);
        Issue(r);
        RunUntilIdle();
        EXPECT_EQ(r->completions, 1u);
        EXPECT_EQ(r->status, KX_STATUS_SUCCESS);
        return std::vector<uint8_t>(r->data->data(), r->data->data() + r->data->size());
    }

    // Copy k of logical sector `lba` (layout model).
    uint8_t* CopyOf(const ArrayShape& shape, uint64_t lba, uint32_t k)
    {
        const iotest::Place p = iotest::ModelPlaces(shape, lba)[k];
        return Member(p.span, p.column)
            .Sector(Element(p.span, p.column)->DataStart + p.memberSector);
    }

    std::vector<void*> stack = std::vector<void*>(kEntries, nullptr);
};

// Writes that meet or touch the last range widen it; others get records of their own; a mirror
// whose copies are all reachable, and an array without copies, get none.
TEST_F(DumpRanges, TheDumpRecordsWhatTheUnreachableCopiesMiss)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    Dump(mirror, {{100, 8}});
    EXPECT_EQ(uint32_t{Record(0).Magic}, 0u) << "every copy was reachable";
    Element(0, 1)->Flags |= KX_ELEMENT_OFFLINE;
    Dump(mirror, {{100, 8}, {108, 8}, {104, 4}, {500, 16}, {480, 20}, {3000, 1}});
    std::vector<KX_DUMP_RANGE_RECORD> kept;
    for (uint32_t i = 0; i < kEntries; ++i) {
        if (Record(i).Magic != 0) {
            kept.push_back(Record(i));
        }
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Lba < b.Lba; });
    ASSERT_EQ(kept.size(), 3u);
    const Range want[] = {{100, 16}, {480, 36}, {3000, 1}};
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(uint32_t{kept[i].Magic}, KX_DUMP_RANGE_MAGIC);
        EXPECT_EQ(uint64_t{kept[i].DeviceId}, uint64_t{mirror->Id.DeviceID});
        EXPECT_EQ(uint32_t{kept[i].StaleElements}, 0x2u);
        EXPECT_EQ(uint64_t{kept[i].Lba}, want[i].lba);
        EXPECT_EQ(uint32_t{kept[i].SectorCount}, want[i].count);
    }
    KX_CORE_LOGICAL_DEVICE* stripe = MakeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096}, 4, 30);
    Element(0, 0, 4)->Flags |= KX_ELEMENT_OFFLINE;
    Dump(stripe, {{0, 8}});
    uint32_t records = 0;
    for (uint32_t i = 0; i < kEntries; ++i) {
        records += Record(i).Magic != 0 ? 1 : 0;
    }
    EXPECT_EQ(records, 3u);
    Finish();
}

// The next boot reads a recorded range only from the copies the dump wrote (the other copy
// holds older data), writes it back to every copy, and frees the record; what lies outside the
// ranges is not touched. A striped mirror names the stale copy of each span by its element.
struct ReplayCase {
    const char* name;
    ArrayShape shape;
    std::vector<std::pair<uint32_t, uint32_t>> unreachable; // (span, column)
    std::vector<Range> dumped;
};

void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class DumpReplay : public DumpRanges, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(DumpReplay, ReadsTheDumpedCopiesAndBringsTheOthersUpToDate)
{
    const ReplayCase& c = GetParam();
    MakeArray(c.shape);
    ReserveSplitChildren(8);
    const uint32_t size = c.shape.sectorSize;
    const uint64_t capacity = iotest::ModelCapacity(c.shape);
    const uint32_t copies = c.shape.members;
    // Every copy agrees before the dump; the dump then writes the copies it reaches.
    for (uint64_t lba = 0; lba < capacity; ++lba) {
        for (uint32_t k = 0; k < copies; ++k) {
            std::memset(CopyOf(c.shape, lba, k), int(lba % 251), size);
        }
    }
    auto reachable = [&](uint64_t lba, uint32_t k) {
        const iotest::Place p = iotest::ModelPlaces(c.shape, lba)[k];
        return std::find(c.unreachable.begin(), c.unreachable.end(),
                         std::make_pair(p.span, p.column)) == c.unreachable.end();
    };
    for (const auto& [span, column] : c.unreachable) {
        Element(span, column)->Flags |= KX_ELEMENT_OFFLINE;
    }
    Dump(devices[0], c.dumped);
    auto dumpedAt = [&](uint64_t lba) {
        return std::any_of(c.dumped.begin(), c.dumped.end(),
                           [&](const Range& r) { return lba >= r.lba && lba < r.lba + r.count; });
    };
    for (uint64_t lba = 0; lba < capacity; ++lba) {
        for (uint32_t k = 0; k < copies; ++k) {
            if (dumpedAt(lba) && reachable(lba, k)) {
                std::memset(CopyOf(c.shape, lba, k), 0xD5, size);
            }
        }
    }
    // The copies come back for the next boot.
    for (const auto& [span, column] : c.unreachable) {
        Element(span, column)->Flags &= ~KX_ELEMENT_OFFLINE;
    }
    Boot();
    ASSERT_NE(KX_DumpStaleCount, 0u);
    // Before the replay, reads of the dump return it, whichever copy the balance picks.
    for (const Range& r : c.dumped) {
        for (int again = 0; again < 4; ++again) {
            const std::vector<uint8_t> got = Read(r.lba, r.count, size);
            EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0xD5; }))
                << "read " << r.lba;
        }
    }
    RunReplay(KX_ReplayDumpRanges);
    EXPECT_EQ(KX_DumpStaleCount, 0u);
    for (uint64_t lba = 0; lba < capacity; ++lba) {
        for (uint32_t k = 0; k < copies; ++k) {
            const uint8_t want = dumpedAt(lba) ? 0xD5 : uint8_t(lba % 251);
            const uint8_t* p = CopyOf(c.shape, lba, k);
            ASSERT_TRUE(std::all_of(p, p + size, [&](uint8_t v) { return v == want; }))
                << "sector " << lba << " copy " << k;
        }
    }
    for (uint32_t i = 0; i < kEntries; ++i) {
        EXPECT_EQ(uint32_t{Record(i).Magic}, 0u) << "entry " << i << " was not freed";
    }
    Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, DumpReplay,
    ::testing::Values(
        ReplayCase{
            "Raid1", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 2048}, {{0, 1}}, {{100, 40}, {1500, 8}}},
        ReplayCase{
            "Raid1FirstCopyStale", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 2048}, {{0, 0}}, {{0, 300}}},
        ReplayCase{"Raid10",
                   {KX_LEVEL_MIRROR, 2, 2, 512, {}, 1024},
                   {{0, 1}, {1, 0}},
                   {{120, 20}, {900, 300}}},
        ReplayCase{
            "Raid1Of4096ByteSectors", {KX_LEVEL_MIRROR, 1, 2, 4096, {}, 512}, {{0, 1}}, {{30, 9}}}),
    logtest::CaseName{});

// The power fails at every NV store the dump makes, and in the middle of it: whatever the area
// then holds, the next boot knows every range whose record was complete before its write went
// out, and nothing it loads names more than the dump wrote.
TEST_F(DumpRanges, APowerFailureAtAnyStoreLosesNoRecordedRange)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    Element(0, 1)->Flags |= KX_ELEMENT_OFFLINE;
    const std::vector<Range> writes = {{100, 8}, {108, 8}, {90, 12}, {700, 4}, {704, 64}, {2, 2}};
    cut = {area.data(), area.size(), -1, 0};
    Dump(mirror, writes);
    const uint32_t total = cut.stores;
    ASSERT_GT(total, writes.size());
    for (uint32_t budget = 1; budget <= total + 1; ++budget) {
        SCOPED_TRACE(budget);
        LayOut();
        cut = {area.data(), area.size(), budget, 0};
        // The writes whose record call ended before the power failed.
        std::vector<Range> done;
        ASSERT_TRUE(
            KX_AdoptCrashedLogArea(reinterpret_cast<uint64_t>(area.data()), uint32_t(area.size())));
        for (const Range& w : writes) {
            RecordWrite(mirror, w);
            if (int64_t(cut.stores) < budget) {
                done.push_back(w);
            }
        }
        Element(0, 1)->Flags &= ~KX_ELEMENT_OFFLINE;
        Boot();
        for (const Range& w : done) {
            for (uint64_t s = w.lba; s < w.lba + w.count; ++s) {
                EXPECT_TRUE(KX_DumpStaleElement(3, 1, s, 1)) << "sector " << s << " lost";
            }
        }
        for (uint64_t s = 0; s < 1024; ++s) {
            const bool written = std::any_of(writes.begin(), writes.end(), [&](const Range& w) {
                return s >= w.lba && s < w.lba + w.count;
            });
            if (!written) {
                EXPECT_FALSE(KX_DumpStaleElement(3, 1, s, 1)) << "sector " << s;
            }
            EXPECT_FALSE(KX_DumpStaleElement(3, 0, s, 1)) << "the written copy, sector " << s;
        }
        Element(0, 1)->Flags |= KX_ELEMENT_OFFLINE;
    }
    // A start-up over an empty region gives the table back.
    LayOut();
    Boot();
    Finish();
}

// Region C is outside input: damaged records are refused with an event and freed, entries of
// another kind are left alone, records of arrays that are not there stay, and no replay
// touches a sector outside the array.
TEST_F(DumpRanges, MutatedRecordsAreRefusedOrReplayedSafely)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    ReserveSplitChildren(8);
    std::mt19937_64 rng(2811);
    for (uint32_t round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        LayOut();
        Element(0, 1)->Flags |= KX_ELEMENT_OFFLINE;
        std::vector<Range> writes;
        for (int i = 0; i < 5; ++i) {
            writes.push_back({rng() % 4000, uint32_t(1 + rng() % 90)});
        }
        Dump(mirror, writes);
        Element(0, 1)->Flags &= ~KX_ELEMENT_OFFLINE;
        // Another kind of entry, and flipped bits.
        area[kEntriesAt + 32 * 40] = 0x77;
        for (int f = 0; f < 6; ++f) {
            area[kEntriesAt + rng() % (12 * 32)] ^= uint8_t(1u << (rng() % 8));
        }
        if (rng() % 2) {
            KX_DUMP_RANGE_RECORD r{};
            r.DeviceId = rng() % 2 ? mirror->Id.DeviceID : 0x9999;
            r.Lba = rng() % 2 ? mirror->Capacity - 4 : ~0ull - 1;
            r.SectorCount = 8;
            r.Magic = KX_DUMP_RANGE_MAGIC;
            r.Check = KX_Crc32(&r, 28);
            std::memcpy(area.data() + kEntriesAt + 32 * 50, &r, sizeof(r));
        }
        fx.busIssues.clear();
        fx.events.clear();
        Boot();
        RunReplay(KX_ReplayDumpRanges);
        for (const kxtest::BusIssue& issue : fx.busIssues) {
            EXPECT_LE(issue.lba + issue.sectors, Element(0, 0)->DataStart + mirror->Capacity);
        }
        for (uint32_t i = 0; i < KX_RegionCInUse; ++i) {
            KX_DUMP_RANGE_RECORD r;
            std::memcpy(&r, stack[i], sizeof(r));
            if (r.Magic == KX_DUMP_RANGE_MAGIC) {
                EXPECT_NE(uint64_t{r.DeviceId}, uint64_t{mirror->Id.DeviceID})
                    << "a record of the array stayed";
            }
        }
        EXPECT_EQ(KX_DumpStaleCount, 0u);
    }
    LayOut();
    Boot();
    Finish();
}

// ---------------------------------------------------------------------------------------
// The crashed system's cache

// A DATA region as the running instance lays it out: header, images, buffers.
class CrashedCache : public iotest::IoTest {
  protected:
    static constexpr uint32_t kTags = 8;
    static constexpr uint32_t kBuffers = 8;

    CrashedCache()
    {
        region.resize(KX_DATA_REGION_IMAGES_OFFSET + kTags * 64 + 2 * KX_DATA_BUFFER_SIZE +
                      kBuffers * KX_DATA_BUFFER_SIZE);
        const uint64_t base = reinterpret_cast<uint64_t>(region.data());
        buffers = (base + KX_DATA_REGION_IMAGES_OFFSET + kTags * 64 + KX_DATA_BUFFER_SIZE - 1) &
                  ~uint64_t(KX_DATA_BUFFER_SIZE - 1);
        KX_NV_CACHE_HEADER h{};
        h.Cookie = KX_NV_CACHE_COOKIE;
        h.RegionAddress = base;
        h.RegionSize = uint32_t(region.size());
        std::memcpy(region.data(), &h, sizeof(h));
        handover.Magic = KX_CORE_DUMP_HANDOVER_MAGIC;
        handover.Size = sizeof(handover);
        handover.CacheRegion = base;
        handover.CacheRegionSize = uint32_t(region.size());
        handover.CacheTags = kTags;
        handover.CacheBuffers = buffers;
        handover.CacheBufferCount = kBuffers;
        handover.Check = KX_Crc32(&handover, offsetof(KX_CORE_DUMP_HANDOVER, Check));
    }
    ~CrashedCache() override
    {
        KX_DumpForgetCrashedCore();
    }

    uint8_t* Buffer(uint32_t j)
    {
        return reinterpret_cast<uint8_t*>(buffers + uint64_t(j) * KX_DATA_BUFFER_SIZE);
    }
    // Image k: a dirty line of the device at `lba`, sub-block i in buffer buffersOf[i].
    void Image(uint32_t k, const KX_CORE_LOGICAL_DEVICE* device, uint64_t lba,
               std::array<uint32_t, 4> masks, std::array<int, 4> buffersOf)
    {
        KX_CACHE_TAG_IMAGE image{};
        image.Handle = device->Id.DeviceHandle.Internal;
        image.Lba = lba;
        for (uint32_t i = 0; i < 4; ++i) {
            image.DirtyMask[i] = masks[i];
            image.Buffer[i] = buffersOf[i] < 0 ? 0 : buffers + uint64_t(buffersOf[i]) * 16384;
        }
        image.KeyCheck = KX_TagImageCheckInRegion(&image, device->Id.DeviceID,
                                                  reinterpret_cast<uint64_t>(region.data()));
        std::memcpy(region.data() + KX_DATA_REGION_IMAGES_OFFSET + 64 * k, &image, 64);
    }
    // A dump write of `count` sectors at `lba`, every byte 0xD5.
    void DumpWrite(const KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint32_t count,
                   uint32_t sectorSize)
    {
        std::vector<uint8_t> data(size_t(count) * sectorSize, 0xD5);
        KX_IOC ioc;
        std::memset(&ioc, 0, sizeof(ioc));
        ioc.Lba = lba;
        ioc.SectorCount = count;
        ioc.Chunk.EntryCount = 1;
        ioc.Chunk.MemoryId = kxtest::kHostMemoryId;
        ioc.Chunk.Entry[0] = {reinterpret_cast<uint64_t>(data.data()), uint32_t(data.size())};
        ioc.pCurrentChunk = &ioc.Chunk;
        KX_DumpWriteOverCrashedCache(&ioc, device);
    }
    // Which sectors of buffer j hold the dump's bytes.
    std::vector<bool> Dumped(uint32_t j, uint32_t sectorSize)
    {
        std::vector<bool> out(KX_DATA_BUFFER_SIZE / sectorSize);
        for (size_t s = 0; s < out.size(); ++s) {
            const uint8_t* p = Buffer(j) + s * sectorSize;
            out[s] = std::all_of(p, p + sectorSize, [](uint8_t v) { return v == 0xD5; });
        }
        return out;
    }

    std::vector<uint8_t> region;
    uint64_t buffers = 0;
    KX_CORE_DUMP_HANDOVER handover{};
};

// Only the dirty sectors a dump write covers take its data: clean sectors of the line, lines
// of other arrays and lines that fail their check keep theirs, and the images do not change.
TEST_F(CrashedCache, ADumpWriteGoesIntoTheDirtySectorsItCovers)
{
    KX_CORE_LOGICAL_DEVICE* small = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    KX_CORE_LOGICAL_DEVICE* large = MakeArray({KX_LEVEL_MIRROR, 1, 2, 4096, {}, 512}, 4, 20);
    KX_CORE_LOGICAL_DEVICE* other = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 5, 30);
    // Line 256 of the 512-byte array: sub-block 0 sectors 0-3 and 30-31 dirty, sub-block 2
    // all dirty. Line 32 of the 4096-byte array: sectors 1 and 2 of sub-block 1 (8 bits each).
    Image(0, small, 256, {0xC000000F, 0, 0xFFFFFFFF, 0}, {0, -1, 1, -1});
    Image(1, large, 32, {0, 0x00FFFF00, 0, 0}, {-1, 2, -1, -1});
    Image(2, other, 256, {0xFFFFFFFF, 0, 0, 0}, {3, -1, -1, -1});
    Image(3, small, 1024, {0xFFFFFFFF, 0, 0, 0}, {4, -1, -1, -1});
    region[KX_DATA_REGION_IMAGES_OFFSET + 64 * 3 + 20] ^= 1; // its mask: the check fails
    const std::vector<uint8_t> images(region.begin(), region.begin() + 32 + 64 * kTags);
    ASSERT_EQ(KX_AdoptCrashedCore(&handover) & 1, 1u);

    DumpWrite(small, 258, 60, 512); // sectors 2-31 of sub-block 0, 0-29 of sub-block 1
    DumpWrite(small, 1024, 8, 512);
    DumpWrite(large, 36, 2, 4096); // sectors 4 and 5: sub-block 1, sectors 0 and 1

    std::vector<bool> want(32, false);
    want[2] = want[3] = want[30] = want[31] = true;
    EXPECT_EQ(Dumped(0, 512), want);
    EXPECT_EQ(Dumped(1, 512), std::vector<bool>(32, false)) << "sub-block 2 was not written";
    EXPECT_EQ(Dumped(2, 4096), (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(Dumped(3, 512), std::vector<bool>(32, false)) << "another array's line";
    EXPECT_EQ(Dumped(4, 512), std::vector<bool>(32, false)) << "a line that fails its check";
    EXPECT_TRUE(std::equal(images.begin(), images.end(), region.begin()))
        << "the dump changed an image";
    Finish();
}

// The images are outside input: whatever they hold, a dump write changes nothing but whole
// sectors of the buffer pool, and only to its own data.
TEST_F(CrashedCache, MutatedImagesNeverSendTheDumpOutsideThePool)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    std::mt19937_64 rng(2812);
    const uint64_t poolStart = buffers - reinterpret_cast<uint64_t>(region.data());
    const uint64_t poolEnd = poolStart + uint64_t(kBuffers) * KX_DATA_BUFFER_SIZE;
    for (uint32_t round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        for (uint32_t k = 0; k < kTags; ++k) {
            Image(k, device, (rng() % 8) * 128,
                  {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())},
                  {int(rng() % 9) - 1, int(rng() % 9) - 1, int(rng() % 9) - 1, int(rng() % 9) - 1});
        }
        for (int f = 0; f < 12; ++f) {
            region[KX_DATA_REGION_IMAGES_OFFSET + rng() % (64 * kTags)] ^=
                uint8_t(1u << (rng() % 8));
        }
        std::fill(region.begin() + KX_DATA_REGION_IMAGES_OFFSET + 64 * kTags, region.end(), 0);
        const std::vector<uint8_t> before = region;
        ASSERT_EQ(KX_AdoptCrashedCore(&handover) & 1, 1u);
        DumpWrite(device, rng() % 900, uint32_t(1 + rng() % 200), 512);
        for (size_t b = 0; b < region.size(); ++b) {
            if (region[b] != before[b]) {
                ASSERT_TRUE(b >= poolStart && b < poolEnd) << "byte " << b << " changed";
                ASSERT_EQ(region[b], 0xD5);
            }
        }
    }
    // A region whose header does not describe it is not adopted at all.
    region[0] ^= 1;
    EXPECT_EQ(KX_AdoptCrashedCore(&handover) & 1, 0u);
    Finish();
}

} // namespace
