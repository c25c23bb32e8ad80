// The restore of the write-back cache from NV memory over any tag images, and the cache in use
// after it. Two mirrors written through the cache with the flusher off leave their dirty lines,
// whole and partly valid, in the DATA region, and a write-back RAID5 its data lines and the
// parity lines of a stripe flush the crash cut off with its writes on the way; the input edits
// the images (raw bytes, a line held twice, a buffer of another line, a wrong or past-the-end
// LBA, another array's seal, a zeroed line, other dirty masks, another handle; optionally the
// header), each image's check is sealed for the array it claims, and a new core starts over the
// region with the arrays laid out anew: as before, the first moved to the second's handle with
// a stranger in its place, the first gone, or a stranger beside both (the RAID5 keeps its
// handle). The restore takes no buffer outside the pool or twice and the pool adds up; then the
// array and the RAID5 are read back whole through the cache (restored lines and member data),
// host writes and reads run over them against those flat copies, and once flushed every member
// holds its copy where the layout model puts it (every RAID5 row's parity the XOR of its data)
// and nothing is left behind.
//
// Input: u8 choices (bit 0: the header's bytes come first, a u16-led block; bit 1: images left
// unsealed; bits 2-3: the layout after the crash; bits 4-5: none, or the RAID5 column gone
// plus one; bit 6: sorted flushing), u8 edit count (at most 64), each u8 op, u8 image, u8
// other image, u32 value; then host operations (at most 16), each u8 kind (bit 0 write, else
// read; bit 1 on the RAID5, else on the array), u16 LBA, u8 sectors.
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>

#include "cache_fixture.h"
#include "fuzz_support.h"
#include "kx_cache_tag.h"
#include "kx_init.h"
#include "kx_tunables.h"

namespace {

using cachetest::CacheTest;

// The array under test (RAID10) and the second mirror, whose lines outlive it when it is gone.
const iotest::ArrayShape kArray{KX_LEVEL_MIRROR, 2, 2, 512, {}, 1024};
const iotest::ArrayShape kSecond{KX_LEVEL_MIRROR, 1, 2, 512, {}, 512};
constexpr uint64_t kArrayId = 0xA003;
constexpr uint64_t kSecondId = 0xA004;
constexpr uint64_t kStrangerId = 0xA777;
// A write-back RAID5 beside them, at a handle of its own in every layout, whose stripe flush
// was cut off by the crash with its member writes on the way: its data lines and parity lines
// are in NV memory, its members as before the flush.
const iotest::ArrayShape kRaid5{KX_LEVEL_PARITY, 1, 3, 512, {}, 512};
constexpr uint64_t kRaid5Id = 0xA006;
constexpr uint16_t kRaid5Handle = 6;
constexpr size_t kImagesAt = 32;

class Core : public CacheTest {
  public:
    explicit Core(const std::vector<uint8_t>* nv = nullptr)
        : CacheTest({.iocs = 256, .buffers = 160, .nvImage = nv})
    {}
    void TestBody() override {}
    using CacheTest::ExpectMembersHold;
    using CacheTest::FlushAll;
    using CacheTest::fx;
    using IoTest::CheckParityMembers;
    using IoTest::commitBlock;
    using IoTest::devices;
    using IoTest::Finish;
    using IoTest::finished;
    using IoTest::MakeArray;
    using IoTest::Member;
    using IoTest::memberDisks;
    using IoTest::ReserveCommitBlock;
};

struct Crash {
    std::vector<uint8_t> nv;
    std::vector<std::vector<uint8_t>> disks[3];
    uint32_t tags = 0;
};

Crash* g_crash = nullptr;

[[noreturn]] void Finding(const char* what)
{
    std::fprintf(stderr, "cache restore: %s\n", what);
    std::abort();
}

Crash WriteAndCrash()
{
    Core before;
    KX_CORE_LOGICAL_DEVICE* device = before.MakeArray(kArray, 3, 10);
    device->Id.DeviceID = kArrayId;
    KX_CORE_LOGICAL_DEVICE* second = before.MakeArray(kSecond, 4, 20);
    second->Id.DeviceID = kSecondId;
    CacheTest::EnableCache(device);
    CacheTest::EnableCache(second);
    std::mt19937 random(21);
    for (int i = 0; i < 48; ++i) {
        // Whole lines, a few sectors of one (a partly valid line) and runs over two.
        const uint32_t sectors = i % 3 == 0 ? 1 + random() % 8 : 1 + random() % 160;
        const bool toSecond = i % 4 == 3;
        const uint64_t lba = random() % ((toSecond ? 256 : 8 * 128) - sectors);
        if (before.RunOne(before.Write(lba, sectors, 512, random, nullptr, toSecond ? 4 : 3)) !=
            KX_STATUS_SUCCESS) {
            std::abort();
        }
    }
    KX_CORE_LOGICAL_DEVICE* raid5 = before.MakeArray(kRaid5, kRaid5Handle, 40);
    raid5->Id.DeviceID = kRaid5Id;
    CacheTest::EnableCache(raid5);
    for (int i = 0; i < 24; ++i) {
        const uint32_t sectors = i % 3 == 0 ? 1 + random() % 8 : 1 + random() % 200;
        const uint64_t lba = random() % (raid5->Capacity - sectors);
        if (before.RunOne(before.Write(lba, sectors, 512, random, nullptr, kRaid5Handle)) !=
            KX_STATUS_SUCCESS) {
            std::abort();
        }
    }
    // The flusher starts on the RAID5 alone (the mirrors' lines stay dirty): its reads come
    // back, its parity is made, and the crash comes while its writes are on the way.
    for (kxtest::FakeDisk* disk : before.memberDisks[2]) {
        disk->delayMs = 5;
    }
    KX_LogicalDevices[3] = nullptr;
    KX_LogicalDevices[4] = nullptr;
    CacheTest::Flushing(true);
    KX_FlushDirtyTags();
    before.fx.Drain();
    before.fx.AdvanceMs(5);
    before.fx.Drain();
    CacheTest::Flushing(false);
    KX_LogicalDevices[3] = device;
    KX_LogicalDevices[4] = second;
    Crash crash{before.fx.NvImage(), {}, KX_CacheTagTotal};
    for (uint32_t a = 0; a < 3; ++a) {
        for (kxtest::FakeDisk* disk : before.memberDisks[a]) {
            crash.disks[a].push_back(disk->bytes);
        }
    }
    // The core stops at once: nothing flushed, nothing handed back.
    before.finished = true;
    for (KX_CORE_LOGICAL_DEVICE* d : before.devices) {
        KX_LogicalDevices[d->Id.DeviceHandle.Internal] = nullptr;
    }
    before.devices.clear();
    return crash;
}

KX_CACHE_TAG_IMAGE* Image(std::vector<uint8_t>& nv, uint32_t k)
{
    return reinterpret_cast<KX_CACHE_TAG_IMAGE*>(&nv[kImagesAt + 64 * size_t(k)]);
}

// One edit of the images.
void Edit(std::vector<uint8_t>& nv, std::vector<uint64_t>& sealFor, uint8_t op, uint32_t k,
          uint32_t j, uint32_t v)
{
    KX_CACHE_TAG_IMAGE* a = Image(nv, k);
    const KX_CACHE_TAG_IMAGE* b = Image(nv, j);
    switch (op % 8) {
    case 0: { // raw bytes
        const uint32_t at = j % 61;
        std::memcpy(reinterpret_cast<uint8_t*>(a) + at, &v, 4);
        break;
    }
    case 1: // the key of another line: one line held twice
        a->Handle = b->Handle;
        a->Route = b->Route;
        a->Lba = b->Lba;
        break;
    case 2: // a sub-block's buffer taken from another line (or its own)
        a->Buffer[v % KX_TAG_SUB_BLOCKS] = b->Buffer[(v >> 2) % KX_TAG_SUB_BLOCKS];
        a->DirtyMask[v % KX_TAG_SUB_BLOCKS] |= 1u << ((v >> 4) % 32);
        break;
    case 3: // another LBA: inside the array, past its end, or not on a line's boundary
        a->Lba = v % 4 == 0   ? kArray.spans * kArray.elementSectors + 16 * (j + (v >> 2) % 64)
                 : v % 4 == 1 ? uint64_t(v >> 2) % 2048 / 16 * 16
                              : uint64_t(v);
        break;
    case 4: // sealed for another array: the second, the stranger, one never seen
        sealFor[k] = v % 3 == 0 ? kSecondId : v % 3 == 1 ? kStrangerId : 0xDEAD0000 + v;
        break;
    case 5: // a free line
        std::memset(a, 0, sizeof(*a));
        break;
    case 6: // other dirty sectors
        a->DirtyMask[j % KX_TAG_SUB_BLOCKS] ^= v;
        break;
    default: // another handle, the parity-lock bit among them
        a->Handle = uint16_t(v);
        break;
    }
}

struct SeedEdit {
    uint8_t op, k, j;
    uint32_t v;
};

std::vector<uint8_t> SeedInput(uint8_t choices, const std::vector<SeedEdit>& edits,
                               const std::vector<std::tuple<uint8_t, uint16_t, uint8_t>>& ops)
{
    std::vector<uint8_t> out = {choices, uint8_t(edits.size())};
    for (const SeedEdit& e : edits) {
        out.insert(out.end(), {e.op, e.k, e.j});
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(&e.v),
                   reinterpret_cast<const uint8_t*>(&e.v) + 4);
    }
    for (const auto& [kind, lba, sectors] : ops) {
        out.push_back(kind);
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(&lba),
                   reinterpret_cast<const uint8_t*>(&lba) + 2);
        out.push_back(sectors);
    }
    return out;
}

void WriteSeeds(const char* dir)
{
    auto write = [dir](const char* name, const std::vector<uint8_t>& seed) {
        FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wb");
        if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) {
            std::exit(1);
        }
        std::fclose(f);
    };
    const std::vector<std::tuple<uint8_t, uint16_t, uint8_t>> traffic = {
        {1, 100, 40}, {0, 90, 80}, {1, 1000, 200}, {0, 0, 255}, {1, 2040, 7}, {0, 2000, 47}};
    // The images as the crash left them, the layout as before, then traffic over them.
    write("crash-images", SeedInput(0, {}, traffic));
    // The array at the second's handle, a stranger in its place.
    write("array-moved-to-another-handle", SeedInput(1 << 2, {}, traffic));
    // The RAID5's data and parity lines restored, then reads and writes over its stripes
    // (partial ones, whole ones, and over the lines the flush was cut off in).
    write("raid5-data-and-parity-lines-restored", SeedInput(0, {},
                                                            {{2, 0, 255},
                                                             {3, 10, 20},
                                                             {2, 0, 40},
                                                             {3, 256, 255},
                                                             {3, 600, 100},
                                                             {2, 500, 255},
                                                             {3, 1, 1},
                                                             {2, 0, 255},
                                                             {2, 768, 255}}));
    write("raid5-restored-with-the-array-gone", SeedInput(2 << 2, {}, {{3, 100, 60}, {0, 90, 80}}));
    // The array gone; a stranger holds its handle.
    write("array-gone", SeedInput(2 << 2, {}, {{1, 10, 10}}));
    // Both mirrors back, one line held twice, a buffer of another line, LBAs past the end and
    // off a line's boundary, a line sealed for the second mirror, a zeroed line, a dirty mask
    // changed and a parity-lock handle.
    write("damaged-lines", SeedInput(3 << 2,
                                     {{1, 2, 1, 0},
                                      {2, 3, 4, 0x25},
                                      {3, 5, 0, 0},
                                      {3, 6, 0, 0x1003},
                                      {4, 7, 0, 0},
                                      {5, 8, 0, 0},
                                      {6, 9, 1, 0xF0F0F0F0},
                                      {7, 10, 0, 0x8003}},
                                     traffic));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::StopAtFirstFailure();
    kxtest::CoreFixture::diskRecycler = new kxtest::CoreFixture::DiskRecycler();
    g_crash = new Crash(WriteAndCrash());
    if (const char* path = std::getenv("KX_FUZZ_SEEDS")) {
        WriteSeeds(path);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    const uint8_t choices = in.Take<uint8_t>();
    std::vector<uint8_t> nv = g_crash->nv;
    const uint32_t tags = g_crash->tags;
    if ((choices & 1) != 0) {
        const std::vector<uint8_t> header = in.Block(kImagesAt);
        std::copy(header.begin(), header.end(), nv.begin());
    }
    std::vector<uint64_t> sealFor(tags, 0);
    const uint32_t edits = std::min<uint32_t>(in.Take<uint8_t>(), 64);
    for (uint32_t e = 0; e < edits && !in.Empty(); ++e) {
        const uint8_t op = in.Take<uint8_t>();
        const uint32_t k = in.Take<uint8_t>() % tags;
        const uint32_t j = in.Take<uint8_t>() % tags;
        Edit(nv, sealFor, op, k, j, in.Take<uint32_t>());
    }
    if ((choices & 2) == 0) {
        uint64_t regionAddress = 0;
        std::memcpy(&regionAddress, nv.data() + offsetof(KX_NV_CACHE_HEADER, RegionAddress), 8);
        for (uint32_t k = 0; k < tags; ++k) {
            KX_CACHE_TAG_IMAGE* image = Image(nv, k);
            const uint32_t handle = image->Handle & 0xFF;
            const uint64_t id = sealFor[k] != 0          ? sealFor[k]
                                : handle == 4            ? kSecondId
                                : handle == kRaid5Handle ? kRaid5Id
                                                         : kArrayId;
            image->KeyCheck = KX_TagImageCheckInRegion(image, id, regionAddress);
        }
    }

    // The arrays after the crash: 0 as before; 1 the array at the second's handle and a
    // stranger at its own; 2 the array gone and a stranger at its handle; 3 a stranger beside
    // both.
    const uint32_t layout = (choices >> 2) & 3;
    // The flusher takes the dirty lines in LBA order: the restore builds that list sorted.
    KX_SortedDirtyFlush = (choices & 0x40) != 0 ? 1 : 0;
    Core after(&nv);
    KX_CORE_LOGICAL_DEVICE* array = nullptr;
    uint16_t arrayHandle = 0;
    if (layout != 2) {
        arrayHandle = layout == 1 ? 4 : 3;
        array = after.MakeArray(kArray, arrayHandle, 10);
        array->Id.DeviceID = kArrayId;
        CacheTest::EnableCache(array);
        for (size_t i = 0; i < after.memberDisks[0].size(); ++i) {
            after.memberDisks[0][i]->bytes = g_crash->disks[0][i];
        }
    }
    if (layout == 0 || layout == 3) {
        KX_CORE_LOGICAL_DEVICE* second = after.MakeArray(kSecond, 4, 20);
        second->Id.DeviceID = kSecondId;
        CacheTest::EnableCache(second);
        for (size_t i = 0; i < after.memberDisks.back().size(); ++i) {
            after.memberDisks.back()[i]->bytes = g_crash->disks[1][i];
        }
    }
    KX_CORE_LOGICAL_DEVICE* raid5 = after.MakeArray(kRaid5, kRaid5Handle, 40);
    raid5->Id.DeviceID = kRaid5Id;
    CacheTest::EnableCache(raid5);
    const size_t raid5Disks = after.memberDisks.size() - 1;
    for (size_t i = 0; i < after.memberDisks.back().size(); ++i) {
        after.memberDisks.back()[i]->bytes = g_crash->disks[2][i];
    }
    // A RAID5 member gone after the crash: its cut-off stripe is repaired from what the cache
    // holds, parity included, and its data rebuilt from the others must match the copy.
    const int missing = int((choices >> 4) & 3) - 1;
    if (missing >= 0) {
        after.fx.services.ConfigWritesEnabled = 0;
        after.ReserveCommitBlock();
        after.memberDisks.back()[size_t(missing)]->SetOffline();
    }
    if (layout != 0) {
        KX_CORE_LOGICAL_DEVICE* stranger = after.MakeArray(kSecond, layout == 3 ? 5 : 3, 30);
        stranger->Id.DeviceID = kStrangerId;
        CacheTest::EnableCache(stranger);
    }
    // Every buffer is free or held by exactly one restored line.
    std::vector<uint64_t> held;
    for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr; tag = tag->LruNext) {
        for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
            if (tag->Image.Buffer[i] != 0) {
                if (!after.fx.IsPoolBuffer(tag->Image.Buffer[i])) {
                    Finding("a restored line holds a buffer outside the pool");
                }
                held.push_back(tag->Image.Buffer[i]);
            }
        }
    }
    std::sort(held.begin(), held.end());
    if (std::adjacent_find(held.begin(), held.end()) != held.end() ||
        KX_FreeBufferCount + held.size() != after.fx.bufferCount()) {
        Finding("the pool does not add up after the restore");
    }
    KX_CacheCheckRestoredLines();
    static const bool show = std::getenv("KX_FUZZ_SHOW") != nullptr;
    for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr; tag = tag->LruNext) {
        if (show) {
            std::fprintf(stderr, "line %04x:%04x at %llu dirty %08x %08x %08x %08x\n",
                         tag->Image.Handle, tag->Image.Route,
                         static_cast<unsigned long long>(tag->Image.Lba), tag->Image.DirtyMask[0],
                         tag->Image.DirtyMask[1], tag->Image.DirtyMask[2], tag->Image.DirtyMask[3]);
        }
        const KX_CORE_LOGICAL_DEVICE* owner = KX_LogicalDevices[tag->Image.Handle & 0xFF];
        if (owner == nullptr || tag->Image.Lba >= owner->Capacity) {
            Finding("a line kept after the check has no array, or lies past its end");
        }
    }

    // The cache in use: each array as the restore left it, read through the cache, is the
    // flat copy that host writes change and host reads and, once flushed, the members must
    // hold (for the RAID5 with every row's parity the XOR of its data).
    CacheTest::Flushing(true);
    std::mt19937 random(choices);
    auto readWhole = [&after](uint16_t handle, uint64_t capacity) {
        std::vector<uint8_t> copy(capacity * 512);
        for (uint64_t lba = 0; lba < capacity; lba += 256) {
            const uint32_t sectors = uint32_t(std::min<uint64_t>(256, capacity - lba));
            iotest::HostRequest* read = after.Read(lba, sectors, 512, handle);
            if (after.RunOne(read) != KX_STATUS_SUCCESS) {
                Finding("a read of a restored array failed");
            }
            std::memcpy(&copy[lba * 512], read->data->data(), uint64_t(sectors) * 512);
        }
        return copy;
    };
    std::vector<uint8_t> reference;
    if (array != nullptr) {
        reference = readWhole(arrayHandle, array->Capacity);
    }
    std::vector<uint8_t> reference5 = readWhole(kRaid5Handle, raid5->Capacity);
    for (uint32_t n = 0; n < 16 && !in.Empty(); ++n) {
        const uint8_t kind = in.Take<uint8_t>();
        const bool write = (kind & 1) != 0;
        const bool onRaid5 = (kind & 2) != 0 || array == nullptr;
        const uint16_t handle = onRaid5 ? kRaid5Handle : arrayHandle;
        std::vector<uint8_t>& copy = onRaid5 ? reference5 : reference;
        const uint64_t capacity = onRaid5 ? raid5->Capacity : array->Capacity;
        const uint64_t lba = in.Take<uint16_t>() % capacity;
        const uint32_t sectors =
            uint32_t(std::min<uint64_t>(1 + in.Take<uint8_t>(), capacity - lba));
        if (write) {
            if (after.RunOne(after.Write(lba, sectors, 512, random, &copy, handle)) !=
                KX_STATUS_SUCCESS) {
                Finding("a write after the restore failed");
            }
            continue;
        }
        iotest::HostRequest* read = after.Read(lba, sectors, 512, handle);
        if (after.RunOne(read) != KX_STATUS_SUCCESS ||
            std::memcmp(read->data->data(), &copy[lba * 512], uint64_t(sectors) * 512) != 0) {
            Finding("a read after the restore did not return the newest data");
        }
    }
    after.FlushAll();
    if (array != nullptr) {
        after.ExpectMembersHold(kArray, reference, arrayHandle);
    }
    after.CheckParityMembers(kRaid5, kRaid5Handle, raid5->Capacity, reference5, missing);
    // The copies of every mirror agree wherever the lines went.
    for (size_t a = 0; a < after.memberDisks.size(); ++a) {
        const auto& disks = after.memberDisks[a];
        for (size_t i = 0; a != raid5Disks && i + 1 < disks.size(); i += 2) {
            if (disks[i]->bytes != disks[i + 1]->bytes) {
                Finding("a mirror's copies differ after the flush");
            }
        }
    }
    if (missing >= 0) {
        // The member-error commit's own block comes back with the fixture's.
        if (KX_ErrorCommitIoc != after.commitBlock) {
            Finding("the member-error commit kept its block");
        }
        KX_FreeIoc(after.commitBlock);
        KX_ErrorCommitIoc = nullptr;
    }
    after.Finish();
    return 0;
}
