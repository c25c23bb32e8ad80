// Crash and restart over the same NV bytes and disks: the core stops without a flush, a new
// core starts over the DATA region as it was, and every acknowledged write reads back, before
// the flush and after it. A damaged region is refused where it cannot be trusted, with an
// event, and nothing of it reaches a disk; a line whose array handle was taken by another
// array goes to its own array or is dropped, never to the newcomer.

#include <memory>
#include <optional>

#include "cache_fixture.h"
#include "crc_model.h"
#include "kx_init.h"
#include "kx_task_log.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;
using iotest::HostRequest;

const ArrayShape kMirror{KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096};
const ArrayShape kMirror4K{KX_LEVEL_MIRROR, 1, 2, 4096, {}, 1024};

// What survives a crash: the DATA region and the disks.
struct Crash {
    std::vector<uint8_t> nv;
    std::vector<std::vector<uint8_t>> disks; // member images in element order
    std::vector<uint8_t> reference;
    uint32_t tags = 0; // tag images the region holds
};

class Restart : public CacheTest {
  public:
    explicit Restart(const std::vector<uint8_t>* nv = nullptr, uint32_t dataOffset = 0)
        : CacheTest({.iocs = 256, .buffers = 64, .nvImage = nv, .dataOffset = dataOffset})
    {}
    void TestBody() override {}
    using IoTest::Element;
    using IoTest::Finish;
    using IoTest::fx;
    using IoTest::MakeArray;
    using IoTest::Member;
    using IoTest::RunUntilIdle;

    // Builds the array and puts the disks back as the crash left them.
    KX_CORE_LOGICAL_DEVICE* Rebuild(const ArrayShape& shape, const Crash& crash, uint16_t handle,
                                    uint64_t id, uint16_t firstDisk = 10)
    {
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape, handle, firstDisk);
        device->Id.DeviceID = id;
        EnableCache(device);
        std::vector<kxtest::FakeDisk*>& disks = memberDisks.back();
        for (size_t i = 0; i < disks.size() && i < crash.disks.size(); ++i) {
            disks[i]->bytes = crash.disks[i];
        }
        return device;
    }

    Crash Snapshot(const std::vector<uint8_t>& reference, size_t device = 0)
    {
        Crash crash{fx.NvImage(), {}, reference, KX_CacheTagTotal};
        for (kxtest::FakeDisk* disk : memberDisks[device]) {
            crash.disks.push_back(disk->bytes);
        }
        return crash;
    }

    // The core stops at once: nothing is flushed, nothing is handed back.
    void Abandon()
    {
        finished = true;
        for (KX_CORE_LOGICAL_DEVICE* device : devices) {
            KX_LogicalDevices[device->Id.DeviceHandle.Internal] = nullptr;
        }
        devices.clear();
    }
};

// Writes through the cache with the flusher off and crashes.
Crash WriteAndCrash(const ArrayShape& shape, uint64_t id, uint32_t seed, uint32_t dataOffset = 0)
{
    Restart before(nullptr, dataOffset);
    KX_CORE_LOGICAL_DEVICE* device = before.MakeArray(shape);
    device->Id.DeviceID = id;
    CacheTest::EnableCache(device);
    std::mt19937 random(seed);
    std::vector<uint8_t> reference(device->Capacity * shape.sectorSize, 0);
    // Within 8 lines: with the flusher off the lines must leave room in the cache.
    const uint64_t region = 8 * (shape.sectorSize == 4096 ? 16 : 128);
    for (int i = 0; i < 40; ++i) {
        const uint32_t sectors = 1 + random() % (shape.sectorSize == 4096 ? 20 : 160);
        const uint64_t lba = random() % (region - sectors);
        EXPECT_EQ(before.RunOne(before.Write(lba, sectors, shape.sectorSize, random, &reference)),
                  KX_STATUS_SUCCESS);
    }
    EXPECT_GT(KX_DirtyLru.Entries, 0u);
    Crash crash = before.Snapshot(reference);
    before.Abandon();
    return crash;
}

void ReadAll(Restart& after, const std::vector<uint8_t>& reference, uint32_t size)
{
    const uint64_t capacity = reference.size() / size;
    for (uint64_t lba = 0; lba < capacity; lba += 200) {
        const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(200, capacity - lba));
        HostRequest* read = after.Read(lba, sectors, size);
        ASSERT_EQ(after.RunOne(read), KX_STATUS_SUCCESS);
        ASSERT_EQ(std::memcmp(read->data->data(), &reference[lba * size], uint64_t(sectors) * size),
                  0)
            << "read at " << lba;
    }
}

TEST(CacheRestart, EveryAcknowledgedWriteReadsBackBeforeAndAfterTheFlush)
{
    for (const ArrayShape& shape : {kMirror, kMirror4K}) {
        SCOPED_TRACE(shape.sectorSize);
        const Crash crash = WriteAndCrash(shape, 0xA003, 21);
        Restart after(&crash.nv);
        EXPECT_GT(KX_CacheRestoredTags, 0u);
        EXPECT_EQ(KX_CacheRestoreRefused, 0u);
        after.Rebuild(shape, crash, 3, 0xA003);
        KX_CacheCheckRestoredLines();
        ReadAll(after, crash.reference, shape.sectorSize);
        after.FlushAll();

        after.ExpectMembersHold(shape, crash.reference);
        ReadAll(after, crash.reference, shape.sectorSize);
        after.Finish();
    }
}

// A second crash after the restore, before any flush, still finds every line (the restore
// rewrote the images for the region's new place).
TEST(CacheRestart, ASecondCrashBeforeTheFlushLosesNothing)
{
    const Crash first = WriteAndCrash(kMirror, 0xA003, 22);
    Crash second;
    {
        Restart middle(&first.nv);
        middle.Rebuild(kMirror, first, 3, 0xA003);
        KX_CacheCheckRestoredLines();
        second = middle.Snapshot(first.reference);
        middle.Abandon();
    }
    Restart after(&second.nv);
    after.Rebuild(kMirror, second, 3, 0xA003);
    KX_CacheCheckRestoredLines();
    ReadAll(after, first.reference, 512);
    after.FlushAll();
    after.ExpectMembersHold(kMirror, first.reference);
    after.Finish();
}

// The DATA region comes back at another page: every line follows it, whether the move is a
// multiple of 16 KB or not (the buffers keep their place relative to the region).
TEST(CacheRestart, EveryLineFollowsTheRegionToAnotherPage)
{
    struct Move {
        uint32_t before, after; // bytes past a 16 KB boundary
    };
    for (const Move move : {Move{0, 4096}, Move{4096, 0}, Move{4096, 12288}, Move{8192, 8192}}) {
        SCOPED_TRACE(std::to_string(move.before) + " -> " + std::to_string(move.after));
        const Crash crash = WriteAndCrash(kMirror, 0xA003, 24, move.before);
        Restart after(&crash.nv, move.after);
        EXPECT_GT(KX_CacheRestoredTags, 0u);
        EXPECT_EQ(KX_CacheRestoreRefused, 0u);
        after.Rebuild(kMirror, crash, 3, 0xA003);
        KX_CacheCheckRestoredLines();
        ReadAll(after, crash.reference, 512);
        after.FlushAll();
        after.ExpectMembersHold(kMirror, crash.reference);
        after.Finish();
    }
}

// The handle of the crashed array was taken by another array: the lines go to their own array
// at its new handle, and the newcomer's disks are never written.
TEST(CacheRestart, ALineFollowsItsArrayToItsNewHandleAndNeverReachesAnother)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 23);
    Restart after(&crash.nv);
    KX_CORE_LOGICAL_DEVICE* stranger = after.MakeArray(kMirror, 3, 40);
    stranger->Id.DeviceID = 0xBEEF;
    CacheTest::EnableCache(stranger);
    after.Rebuild(kMirror, crash, 5, 0xA003);
    KX_CacheCheckRestoredLines();
    ReadAll(after, std::vector<uint8_t>(crash.reference.size(), 0), 512); // handle 3: blank
    after.FlushAll();
    after.ExpectMembersHold(kMirror, std::vector<uint8_t>(crash.reference.size(), 0), 3);
    after.ExpectMembersHold(kMirror, crash.reference, 5);
    after.Finish();
}

// Lines of an array that is gone are dropped while the check walks the list. In sorted mode
// the restored list is out of order: the first drop must not send the walk past the lines of
// the array that moved, which would keep the handle the newcomer holds and be flushed there.
TEST(CacheRestart, LinesFollowTheirMovedArrayWhileAnotherArraysAreDropped)
{
    for (const uint32_t sorted : {0u, 1u}) {
        SCOPED_TRACE(sorted);
        Crash crash;
        {
            Restart before;
            KX_CORE_LOGICAL_DEVICE* moving = before.MakeArray(kMirror, 3, 10);
            moving->Id.DeviceID = 0xA003;
            KX_CORE_LOGICAL_DEVICE* going = before.MakeArray(kMirror, 4, 20);
            going->Id.DeviceID = 0xA004;
            CacheTest::EnableCache(moving);
            CacheTest::EnableCache(going);
            std::mt19937 random(24);
            std::vector<uint8_t> reference(moving->Capacity * 512, 0);
            // Interleaved lines of both, at LBAs out of order.
            for (const uint64_t lba : {640u, 0u, 896u, 256u, 128u, 768u}) {
                ASSERT_EQ(before.RunOne(before.Write(lba, 128, 512, random, &reference, 3)),
                          KX_STATUS_SUCCESS);
                ASSERT_EQ(before.RunOne(before.Write(lba + 384, 128, 512, random, nullptr, 4)),
                          KX_STATUS_SUCCESS);
            }
            crash = before.Snapshot(reference, 0);
            before.Abandon();
        }
        Restart after(&crash.nv);
        KX_SortedDirtyFlush = sorted;
        KX_CORE_LOGICAL_DEVICE* stranger = after.MakeArray(kMirror, 3, 40);
        stranger->Id.DeviceID = 0xBEEF;
        CacheTest::EnableCache(stranger);
        after.Rebuild(kMirror, crash, 5, 0xA003);
        KX_CacheCheckRestoredLines();
        for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr; tag = tag->LruNext) {
            EXPECT_EQ(tag->Image.Handle, 5u) << "line at " << tag->Image.Lba;
        }
        after.FlushAll();
        after.ExpectMembersHold(kMirror, std::vector<uint8_t>(crash.reference.size(), 0), 3);
        after.ExpectMembersHold(kMirror, crash.reference, 5);
        after.Finish();
    }
}

TEST(CacheRestart, ALineOfAnArrayThatIsGoneIsDroppedWithAnEvent)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 24);
    Restart after(&crash.nv);
    KX_CORE_LOGICAL_DEVICE* stranger = after.MakeArray(kMirror, 3, 40);
    stranger->Id.DeviceID = 0xBEEF;
    KX_CacheCheckRestoredLines();
    EXPECT_TRUE(after.EventPosted(KX_EVENT_CACHE_LINE_FOREIGN));
    EXPECT_EQ(KX_DirtyLru.Entries, 0u);
    after.FlushAll();
    after.ExpectMembersHold(kMirror, std::vector<uint8_t>(crash.reference.size(), 0), 3);
    after.Finish();
}

// ---------------------------------------------------------------------------------------
// Damaged NV memory

struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>& nv);
    bool restores;  // the region is trusted at all
    uint16_t event; // posted for what is refused (0: none)
};

KX_CACHE_TAG_IMAGE* FirstDirtyImage(std::vector<uint8_t>& nv)
{
    for (size_t at = 32; at + 64 <= nv.size(); at += 64) {
        auto* image = reinterpret_cast<KX_CACHE_TAG_IMAGE*>(&nv[at]);
        if (image->DirtyMask[0] | image->DirtyMask[1] | image->DirtyMask[2] | image->DirtyMask[3]) {
            return image;
        }
    }
    return nullptr;
}

KX_CACHE_TAG_IMAGE* SecondDirtyImage(std::vector<uint8_t>& nv)
{
    KX_CACHE_TAG_IMAGE* first = FirstDirtyImage(nv);
    for (auto* image = first + 1; reinterpret_cast<uint8_t*>(image + 1) <= nv.data() + nv.size();
         ++image) {
        if (image->DirtyMask[0] | image->DirtyMask[1] | image->DirtyMask[2] | image->DirtyMask[3]) {
            return image;
        }
    }
    return nullptr;
}

uint64_t FirstBuffer(const KX_CACHE_TAG_IMAGE* image)
{
    for (uint32_t i = 0; i < 4; ++i) {
        if (image->DirtyMask[i] != 0) {
            return image->Buffer[i];
        }
    }
    return 0;
}

void SetFirstBuffer(KX_CACHE_TAG_IMAGE* image, uint64_t address)
{
    for (uint32_t i = 0; i < 4; ++i) {
        if (image->DirtyMask[i] != 0) {
            image->Buffer[i] = address;
            return;
        }
    }
}

// Seals an image again for the array, over the region the crash left (the region a later core
// lays out may lie elsewhere: the check counts buffers by their place in the region).
void Reseal(const std::vector<uint8_t>& nv, KX_CACHE_TAG_IMAGE* image, uint64_t id)
{
    uint64_t region = 0;
    std::memcpy(&region, nv.data() + offsetof(KX_NV_CACHE_HEADER, RegionAddress), 8);
    image->KeyCheck = KX_TagImageCheckInRegion(image, id, region);
}

const Damage kDamages[] = {
    {"bad cookie", [](std::vector<uint8_t>& nv) { nv[0] ^= 0xFF; }, false, 0},
    {"wrong size", [](std::vector<uint8_t>& nv) { nv[20] ^= 0x01; }, false, 0},
    {"torn image", [](std::vector<uint8_t>& nv) { FirstDirtyImage(nv)->Lba += 128 * 3; }, true,
     KX_EVENT_CACHE_LINE_FOREIGN},
    {"buffer outside the region",
     [](std::vector<uint8_t>& nv) { SetFirstBuffer(FirstDirtyImage(nv), 0x10); }, true,
     KX_EVENT_CACHE_RESTORE_REFUSED},
    {"buffer between two buffers",
     [](std::vector<uint8_t>& nv) {
         KX_CACHE_TAG_IMAGE* image = FirstDirtyImage(nv);
         SetFirstBuffer(image, FirstBuffer(image) + 512);
     },
     true, KX_EVENT_CACHE_RESTORE_REFUSED},
    {"buffer of two lines",
     [](std::vector<uint8_t>& nv) {
         SetFirstBuffer(SecondDirtyImage(nv), FirstBuffer(FirstDirtyImage(nv)));
     },
     true, KX_EVENT_CACHE_RESTORE_REFUSED},
    {"no buffer for dirty data",
     [](std::vector<uint8_t>& nv) { SetFirstBuffer(FirstDirtyImage(nv), 0); }, true,
     KX_EVENT_CACHE_RESTORE_REFUSED},
    {"handle of no array", [](std::vector<uint8_t>& nv) { FirstDirtyImage(nv)->Handle = 0x1FF; },
     true, KX_EVENT_CACHE_RESTORE_REFUSED},
    {"handle one past the device table",
     [](std::vector<uint8_t>& nv) { FirstDirtyImage(nv)->Handle = 0x100; }, true,
     KX_EVENT_CACHE_RESTORE_REFUSED},
    {"LBA off the 16-sector grid", [](std::vector<uint8_t>& nv) { FirstDirtyImage(nv)->Lba += 8; },
     true, KX_EVENT_CACHE_RESTORE_REFUSED},
};

// Lines refused are never written anywhere; what was trusted reads back and is flushed.
TEST(CacheRestart, ADamagedRegionIsRefusedWhereItCannotBeTrusted)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 25);
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        std::vector<uint8_t> nv = crash.nv;
        damage.apply(nv);
        Restart after(&nv);
        after.Rebuild(kMirror, crash, 3, 0xA003);
        KX_CacheCheckRestoredLines();
        if (!damage.restores) {
            EXPECT_EQ(KX_DirtyLru.Entries, 0u);
        } else {
            EXPECT_GT(KX_DirtyLru.Entries, 0u);
        }
        if (damage.event != 0) {
            EXPECT_TRUE(after.EventPosted(damage.event));
        }
        after.FlushAll();
        // Every member sector holds either what it held before the crash or the newest data:
        // nothing else was ever written.
        for (uint64_t lba = 0; lba < crash.reference.size() / 512; ++lba) {
            for (const iotest::Place& place : iotest::ModelPlaces(kMirror, lba)) {
                kxtest::FakeDisk& disk = after.Member(place.span, place.column);
                const uint64_t at =
                    after.Element(place.span, place.column)->DataStart + place.memberSector;
                const size_t index = place.span * 2 + place.column;
                const bool old =
                    std::memcmp(disk.Sector(at), &crash.disks[index][at * 512], 512) == 0;
                const bool newest =
                    std::memcmp(disk.Sector(at), &crash.reference[lba * 512], 512) == 0;
                ASSERT_TRUE(old || newest) << "garbage at logical " << lba;
            }
        }
        after.Finish();
    }
}

// A line whose image checks out but whose LBA lies past the array's end, or inside it but off
// its 128-sector line boundary (the check was made over the wrong place; no lookup would find
// the line, so reads would miss what the flush then wrote): refused at the restore with an
// event, and the members never get a write outside their elements; the array's other lines
// are kept and flushed.
TEST(CacheRestart, ARestoredLinePastTheArraysEndOrOffItsLineBoundaryIsRefused)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 26);
    const uint64_t capacity = iotest::ModelCapacity(kMirror);
    std::vector<uint8_t> probe = crash.nv;
    const uint64_t firstLine = FirstDirtyImage(probe)->Lba;
    for (const uint64_t place : {capacity, capacity + 128 * 5, firstLine + 16, capacity - 112}) {
        SCOPED_TRACE(place);
        std::vector<uint8_t> nv = crash.nv;
        KX_CACHE_TAG_IMAGE* image = FirstDirtyImage(nv);
        ASSERT_NE(image, nullptr);
        const uint64_t moved = image->Lba;
        image->Lba = place;
        Reseal(nv, image, 0xA003);
        Restart after(&nv);
        const uint32_t restored = KX_CacheRestoredTags;
        after.Rebuild(kMirror, crash, 3, 0xA003);
        KX_CacheCheckRestoredLines();
        EXPECT_TRUE(after.EventPosted(KX_EVENT_CACHE_LINE_FOREIGN));
        EXPECT_EQ(KX_DirtyLru.Entries, restored - 1) << "only that line is refused";
        after.FlushAll();
        for (const kxtest::BusIssue& issue : after.fx.busIssues) {
            if ((issue.flags & KX_IOC_FLAG_WRITE) == 0) {
                continue;
            }
            const KX_CORE_LOGICAL_ELEMENT* element = after.Element(0, 0);
            EXPECT_LE(issue.lba + issue.sectors, element->DataStart + element->DataSectors)
                << "a write past the element at " << issue.lba;
        }
        // The refused line's own sectors keep what the disks held; the rest is flushed.
        std::vector<uint8_t> expected = crash.reference;
        for (uint64_t lba = moved; lba < moved + 128; ++lba) {
            const iotest::Place place = iotest::ModelPlaces(kMirror, lba)[0];
            const uint64_t at =
                after.Element(place.span, place.column)->DataStart + place.memberSector;
            std::memcpy(&expected[lba * 512], &crash.disks[place.span * 2][at * 512], 512);
        }
        after.ExpectMembersHold(kMirror, expected);
        after.Finish();
    }
}

// The other side of that edge: a line whose image checks out and that is the array's last one
// is kept, without an event, and its dirty sectors are flushed there and nowhere else.
TEST(CacheRestart, ARestoredLineAtTheArraysLastPlaceIsKept)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 26);
    std::vector<uint8_t> nv = crash.nv;
    KX_CACHE_TAG_IMAGE* image = FirstDirtyImage(nv);
    ASSERT_NE(image, nullptr);
    const uint64_t capacity = iotest::ModelCapacity(kMirror);
    const uint64_t moved = image->Lba;
    const uint64_t last = capacity - 128;
    ASSERT_GE(last, 8u * 128) << "the crash wrote only the first lines";
    image->Lba = last;
    Reseal(nv, image, 0xA003);
    uint32_t mask[KX_TAG_SUB_BLOCKS];
    std::memcpy(mask, image->DirtyMask, sizeof(mask));
    Restart after(&nv);
    const uint32_t restored = KX_CacheRestoredTags;
    after.Rebuild(kMirror, crash, 3, 0xA003);
    KX_CacheCheckRestoredLines();
    EXPECT_FALSE(after.EventPosted(KX_EVENT_CACHE_LINE_FOREIGN));
    EXPECT_EQ(KX_DirtyLru.Entries, restored) << "every line is kept";
    after.FlushAll();
    // The moved line's old place keeps what the disks held; at the last place its dirty
    // sectors land and the others keep the disks' (never written) zeros.
    std::vector<uint8_t> expected = crash.reference;
    for (uint64_t i = 0; i < 128; ++i) {
        const iotest::Place place = iotest::ModelPlaces(kMirror, moved + i)[0];
        const uint64_t at = after.Element(place.span, place.column)->DataStart + place.memberSector;
        std::memcpy(&expected[(moved + i) * 512], &crash.disks[place.span * 2][at * 512], 512);
        const bool dirty = (mask[i / 32] >> (i % 32) & 1) != 0;
        if (dirty) {
            std::memcpy(&expected[(last + i) * 512], &crash.reference[(moved + i) * 512], 512);
        }
    }
    after.ExpectMembersHold(kMirror, expected);
    after.Finish();
}

// Only logical requests go through the cache, so every line the driver writes has route word 0.
// A sealed image with another route word is damage: host reads (route 0) would miss the line
// while the flusher still wrote it over the array, under data the host had read back and
// written since. It is refused at the restore, and what a read returns is what stays on disk.
TEST(CacheRestart, ARestoredLineWithTheRouteWordOfAPhysicalRequestIsRefused)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 27);
    std::vector<uint8_t> nv = crash.nv;
    KX_CACHE_TAG_IMAGE* image = FirstDirtyImage(nv);
    ASSERT_NE(image, nullptr);
    const uint64_t line = image->Lba;
    image->Route = 0x0101;
    Reseal(nv, image, 0xA003);
    Restart after(&nv);
    const uint32_t restored = KX_CacheRestoredTags;
    after.Rebuild(kMirror, crash, 3, 0xA003);
    KX_CacheCheckRestoredLines();
    EXPECT_TRUE(after.EventPosted(KX_EVENT_CACHE_RESTORE_REFUSED));
    uint32_t dirty = 0;
    for (size_t at = 32; at < 32 + 64 * size_t(crash.tags); at += 64) {
        const auto* other = reinterpret_cast<const KX_CACHE_TAG_IMAGE*>(&nv[at]);
        dirty += (other->DirtyMask[0] | other->DirtyMask[1] | other->DirtyMask[2] |
                  other->DirtyMask[3]) != 0;
    }
    EXPECT_EQ(restored, dirty - 1) << "only that line is refused";
    EXPECT_EQ(KX_DirtyLru.Entries, restored);
    HostRequest* read = after.Read(line, 128, 512);
    ASSERT_EQ(after.RunOne(read), KX_STATUS_SUCCESS);
    std::vector<uint8_t> expected = crash.reference;
    std::memcpy(&expected[line * 512], read->data->data(), 128 * 512);
    after.FlushAll();
    after.ExpectMembersHold(kMirror, expected);
    after.Finish();
}

// A pool nearly full of dirty lines comes back whole: every buffer is either free or held by
// exactly one restored line, and every acknowledged write reads back.
TEST(CacheRestart, ANearlyFullPoolComesBackWhole)
{
    Crash crash;
    {
        Restart before;
        KX_CORE_LOGICAL_DEVICE* device = before.MakeArray(kMirror);
        device->Id.DeviceID = 0xA003;
        CacheTest::EnableCache(device);
        std::mt19937 random(5);
        std::vector<uint8_t> reference(device->Capacity * 512, 0);
        // Fifteen whole lines: sixty of the sixty-four buffers, in a scattered order.
        std::vector<uint64_t> lines(15);
        for (uint64_t i = 0; i < lines.size(); ++i) {
            lines[i] = i * 128;
        }
        std::shuffle(lines.begin(), lines.end(), random);
        for (uint64_t lba : lines) {
            ASSERT_EQ(before.RunOne(before.Write(lba, 128, 512, random, &reference)),
                      KX_STATUS_SUCCESS);
        }
        ASSERT_EQ(KX_FreeBufferCount, 4u);
        // The pool hands out its highest buffers first; move the line in the highest to the
        // lowest free one, so that free buffers lie above held ones when the region returns.
        uint32_t lowest = 0;
        for (uint32_t i = 1; i < KX_FreeBufferCount; ++i) {
            lowest = KX_FreeBufferStack[i] < KX_FreeBufferStack[lowest] ? i : lowest;
        }
        const uint64_t low = KX_FreeBufferStack[lowest];
        const uint64_t high = KX_DataBufferFirst + 63ull * KX_DATA_BUFFER_SIZE;
        bool moved = false;
        for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr && !moved; tag = tag->LruNext) {
            for (uint32_t i = 0; i < 4 && !moved; ++i) {
                if (tag->Image.Buffer[i] == high) {
                    std::memcpy(reinterpret_cast<void*>(low), reinterpret_cast<void*>(high),
                                KX_DATA_BUFFER_SIZE);
                    tag->Image.Buffer[i] = low;
                    KX_WriteTagImage(tag);
                    KX_FreeBufferStack[lowest] = high;
                    moved = true;
                }
            }
        }
        ASSERT_TRUE(moved);
        crash = before.Snapshot(reference);
        before.Abandon();
    }
    Restart after(&crash.nv);
    EXPECT_EQ(KX_CacheRestoredBuffers, 60u);
    EXPECT_EQ(KX_FreeBufferCount, 4u);
    std::vector<uint64_t> held;
    for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr; tag = tag->LruNext) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (tag->Image.Buffer[i] != 0) {
                held.push_back(tag->Image.Buffer[i]);
            }
        }
    }
    for (uint32_t i = 0; i < KX_FreeBufferCount; ++i) {
        held.push_back(KX_FreeBufferStack[i]);
    }
    std::sort(held.begin(), held.end());
    ASSERT_EQ(std::adjacent_find(held.begin(), held.end()), held.end()) << "a buffer twice";
    EXPECT_EQ(held.size(), after.fx.bufferCount());
    after.Rebuild(kMirror, crash, 3, 0xA003);
    KX_CacheCheckRestoredLines();
    // Four free buffers cannot carry a read: the restored lines go to the disks first.
    after.FlushAll();
    EXPECT_EQ(KX_DirtyLru.Entries, 0u);
    ReadAll(after, crash.reference, 512);
    after.Finish();
}

// A seeded mutator over the region's images: the restore never takes a buffer outside the
// pool or twice, and the pool stays whole (free buffers and restored ones add up).
TEST(CacheRestart, RestoreOfMutatedImagesKeepsThePoolWhole)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 26);
    std::mt19937 random(77);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> nv = crash.nv;
        const uint32_t flips = 1 + random() % 16;
        for (uint32_t i = 0; i < flips; ++i) {
            const size_t at = 32 + random() % (64 * 64);
            nv[at] = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
        }
        Restart after(&nv);
        std::vector<uint64_t> held;
        for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr; tag = tag->LruNext) {
            for (uint32_t i = 0; i < 4; ++i) {
                if (tag->Image.Buffer[i] != 0) {
                    ASSERT_TRUE(after.fx.IsPoolBuffer(tag->Image.Buffer[i]));
                    held.push_back(tag->Image.Buffer[i]);
                }
            }
        }
        std::sort(held.begin(), held.end());
        ASSERT_EQ(std::adjacent_find(held.begin(), held.end()), held.end()) << "a buffer twice";
        EXPECT_EQ(KX_FreeBufferCount + held.size(), after.fx.bufferCount());
        // Nothing of it is ever flushed without an array to check it against.
        KX_CacheCheckRestoredLines();
        EXPECT_EQ(KX_DirtyLru.Entries, 0u);
        after.Finish();
    }
}

// A buffer address at the pool's end, or a buffer past it, names no buffer of the pool: the
// line is refused and every other restored line holds pool buffers only, the pool whole.
TEST(CacheRestart, ABufferAtOrPastThePoolsEndIsRefused)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 27);
    uint64_t savedRegion = 0;
    std::memcpy(&savedRegion, crash.nv.data() + offsetof(KX_NV_CACHE_HEADER, RegionAddress), 8);
    // The pool's end as the crashed core addressed its buffers: the pool lies at the same place
    // in every region laid out alike.
    uint64_t poolEnd = 0;
    {
        std::vector<uint8_t> nv = crash.nv;
        Restart probe(&nv);
        poolEnd = savedRegion + (KX_DataBufferFirst - KX_CacheRegionBase) +
                  uint64_t{KX_BufferPoolSize} * KX_DATA_BUFFER_SIZE;
        KX_CacheCheckRestoredLines();
        probe.Finish();
    }
    for (const uint64_t at : {poolEnd, poolEnd + KX_DATA_BUFFER_SIZE}) {
        SCOPED_TRACE(at - poolEnd);
        std::vector<uint8_t> nv = crash.nv;
        SetFirstBuffer(FirstDirtyImage(nv), at);
        Restart after(&nv);
        EXPECT_TRUE(after.EventPosted(KX_EVENT_CACHE_RESTORE_REFUSED));
        EXPECT_EQ(KX_CacheRestoreRefused, 1u);
        std::vector<uint64_t> held;
        for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr; tag = tag->LruNext) {
            for (uint32_t i = 0; i < 4; ++i) {
                if (tag->Image.Buffer[i] != 0) {
                    EXPECT_TRUE(after.fx.IsPoolBuffer(tag->Image.Buffer[i]));
                    held.push_back(tag->Image.Buffer[i]);
                }
            }
        }
        EXPECT_EQ(KX_FreeBufferCount + held.size(), after.fx.bufferCount());
        KX_CacheCheckRestoredLines();
        after.Finish();
    }
}

// The start-up flush of restored lines passes a failed array by: nothing is sent to what is
// left of its members and its lines stay; once its members are back they are flushed.
TEST(CacheRestart, TheStartUpFlushPassesAFailedArrayBy)
{
    const Crash crash = WriteAndCrash(kMirror, 0xA003, 28);
    std::vector<uint8_t> nv = crash.nv;
    Restart after(&nv);
    KX_CORE_LOGICAL_DEVICE* device = after.Rebuild(kMirror, crash, 3, 0xA003);
    KX_CacheCheckRestoredLines();
    const uint32_t lines = KX_DirtyLru.Entries;
    ASSERT_GT(lines, 0u);
    for (uint32_t column = 0; column < 2; ++column) {
        KX_Element(device, 0, column)->Flags |= KX_ELEMENT_FAILED;
    }
    ASSERT_TRUE(KX_IsLogicalDeviceFailed(device));
    const size_t issues = after.fx.busIssues.size();
    static bool resumed;
    resumed = false;
    KX_IOC* ioc = after.fx.GetIoc();
    ioc->Callback = [](KX_IOC* done) {
        resumed = true;
        KX_FreeIoc(done);
    };
    KX_RestartFlushCursor = 0;
    KX_RestartFlushCaches(ioc);
    after.RunUntilIdle();
    EXPECT_TRUE(resumed);
    EXPECT_EQ(after.fx.busIssues.size(), issues) << "a command to a failed array's member";
    EXPECT_EQ(KX_DirtyLru.Entries, lines);
    for (uint32_t column = 0; column < 2; ++column) {
        KX_Element(device, 0, column)->Flags &= ~KX_ELEMENT_FAILED;
    }
    after.FlushAll();
    EXPECT_EQ(KX_DirtyLru.Entries, 0u);
    after.ExpectMembersHold(kMirror, crash.reference);
    after.Finish();
}

// The check an NV tag image is stored with, by its rule: the CRC-32 of the line's device id (8
// bytes, little-endian) followed by the image with its check zeroed and each dirty sub-block's
// buffer as its offset in the region (0 for clean sub-blocks and missing buffers).
uint32_t ModelKeyCheck(const KX_CACHE_TAG_IMAGE& image, uint64_t deviceId, uint64_t regionBase)
{
    uint8_t bytes[8 + sizeof(KX_CACHE_TAG_IMAGE)];
    auto put = [&bytes](uint32_t at, uint64_t value, uint32_t size) {
        for (uint32_t i = 0; i < size; ++i) {
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    put(0, deviceId, 8);
    put(8, image.Handle, 2);
    put(10, image.Route, 2);
    put(12, 0, 4);
    put(16, image.Lba, 8);
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        put(24 + 4 * i, image.DirtyMask[i], 4);
        const uint64_t buffer = image.Buffer[i];
        put(40 + 8 * i, image.DirtyMask[i] != 0 && buffer != 0 ? buffer - regionBase : 0, 8);
    }
    return kxtest::BitwiseCrc32(bytes, sizeof(bytes));
}

struct GoldenImage {
    const char* what;
    KX_CACHE_TAG_IMAGE image;
    uint64_t deviceId;
    uint64_t regionBase;
    uint32_t check; // as images written by earlier builds carry it
};

// Images as earlier builds wrote them into NV memory verify unchanged: a restart after an
// update must find every dirty line it left.
TEST(TagImageCheck, ImagesWrittenByEarlierBuildsStillVerify)
{
    const uint64_t base = 0x7F3A12340000ull;
    const GoldenImage golden[] = {
        {"a dirty line with a clean buffered sub-block",
         {3,
          1,
          0xDEADBEEF,
          0x1280,
          {0xFFFFFFFFu, 0, 0x0000F00Fu, 0},
          {base + 0x20000, base + 0x24000, base + 0x30000, 0}},
         0xA003,
         base,
         0x10FC8A90u},
        {"a parity key of a 4096-byte line far out",
         {0x8003,
          0x2A,
          0,
          0x123456789A0ull,
          {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFu},
          {base + 0x4000, base + 0x8000, base + 0xC000, base + 0x10000}},
         0x0123456789ABCDEFull,
         base,
         0x3C1368C4u},
        {"a clean line of a device without an id",
         {7, 0, 0x12345678, 0x80, {0, 0, 0, 0}, {base, base + 0x4000, 0, 0}},
         0,
         base,
         0x05AAAEB3u},
        {"dirty sectors without a buffer",
         {0x00FF, 0xFFFF, 0, 0, {1, 0, 0, 0x80000000u}, {0, 0, 0, 0}},
         0xFFFFFFFFFFFFFFFFull,
         0x10000,
         0x34B19836u},
    };
    for (const GoldenImage& g : golden) {
        SCOPED_TRACE(g.what);
        EXPECT_EQ(ModelKeyCheck(g.image, g.deviceId, g.regionBase), g.check);
        EXPECT_EQ(KX_TagImageCheckInRegion(&g.image, g.deviceId, g.regionBase), g.check);
    }
}

// Every image a run leaves in NV memory carries the check of the stored rule, so that earlier
// builds and this one read each other's regions.
TEST(TagImageCheck, ImagesWrittenNowCarryTheCheckOfTheStoredRule)
{
    for (const ArrayShape& shape : {kMirror, kMirror4K}) {
        const Crash crash = WriteAndCrash(shape, 0xA003, 31);
        KX_NV_CACHE_HEADER header;
        std::memcpy(&header, crash.nv.data(), sizeof(header));
        ASSERT_EQ(header.Cookie, KX_NV_CACHE_COOKIE);
        uint32_t dirty = 0;
        for (uint32_t k = 0; k < crash.tags; ++k) {
            KX_CACHE_TAG_IMAGE image;
            std::memcpy(&image, &crash.nv[KX_DATA_REGION_IMAGES_OFFSET + k * sizeof(image)],
                        sizeof(image));
            if ((image.DirtyMask[0] | image.DirtyMask[1] | image.DirtyMask[2] |
                 image.DirtyMask[3]) == 0) {
                continue;
            }
            dirty += 1;
            EXPECT_EQ(image.KeyCheck, ModelKeyCheck(image, 0xA003, header.RegionAddress))
                << "image " << k;
        }
        EXPECT_GT(dirty, 0u);
    }
}

} // namespace
