// The restore of the write-back cache from NV memory over any tag images: a mirror written
// through the cache with the flusher off leaves its dirty lines in the DATA region; the input
// overwrites the region's images (and optionally its header), each image's check is sealed
// for the array it claims, and a new core starts over the region. The restore takes no buffer
// outside the pool or twice, the pool adds up, the lines then flush to an array whose copies
// agree, and nothing is left behind.
//
// Input: u8 choices (bit 0: the header too, the bytes start at the region's first byte; bit 1:
// images left unsealed), then bytes laid over the region from there.
#include <cstdlib>
#include <random>

#include "cache_fixture.h"
#include "fuzz_support.h"
#include "kx_cache_tag.h"
#include "kx_init.h"

namespace {

using cachetest::CacheTest;

const iotest::ArrayShape kMirror{KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096};
constexpr uint64_t kArrayId = 0xA003;
constexpr size_t kImagesAt = 32;

class Core : public CacheTest {
  public:
    explicit Core(const std::vector<uint8_t>* nv = nullptr)
        : CacheTest({.iocs = 256, .buffers = 64, .nvImage = nv})
    {}
    void TestBody() override {}
    using CacheTest::fx;
    using IoTest::devices;
    using IoTest::Finish;
    using IoTest::finished;
    using IoTest::MakeArray;
    using IoTest::Member;
    using IoTest::memberDisks;
};

struct Crash {
    std::vector<uint8_t> nv;
    std::vector<std::vector<uint8_t>> disks;
    uint32_t tags = 0;
};

Crash* g_crash = nullptr;

Crash WriteAndCrash()
{
    Core before;
    KX_CORE_LOGICAL_DEVICE* device = before.MakeArray(kMirror);
    device->Id.DeviceID = kArrayId;
    CacheTest::EnableCache(device);
    std::mt19937 random(21);
    for (int i = 0; i < 40; ++i) {
        const uint32_t sectors = 1 + random() % 160;
        const uint64_t lba = random() % (8 * 128 - sectors);
        if (before.RunOne(before.Write(lba, sectors, 512, random, nullptr)) != KX_STATUS_SUCCESS) {
            std::abort();
        }
    }
    Crash crash{before.fx.NvImage(), {}, KX_CacheTagTotal};
    for (kxtest::FakeDisk* disk : before.memberDisks[0]) {
        crash.disks.push_back(disk->bytes);
    }
    // The core stops at once: nothing flushed, nothing handed back.
    before.finished = true;
    for (KX_CORE_LOGICAL_DEVICE* d : before.devices) {
        KX_LogicalDevices[d->Id.DeviceHandle.Internal] = nullptr;
    }
    before.devices.clear();
    return crash;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::StopAtFirstFailure();
    kxtest::CoreFixture::diskRecycler = new kxtest::CoreFixture::DiskRecycler();
    g_crash = new Crash(WriteAndCrash());
    if (const char* path = std::getenv("KX_FUZZ_SEEDS")) {
        // The region as the crash left it, images only.
        std::vector<uint8_t> seed = {0};
        seed.insert(seed.end(), g_crash->nv.begin() + kImagesAt,
                    g_crash->nv.begin() + kImagesAt + 64 * g_crash->tags);
        FILE* f = std::fopen((std::string(path) + "/crash-images").c_str(), "wb");
        if (f == nullptr) {
            std::exit(1);
        }
        std::fwrite(seed.data(), 1, seed.size(), f);
        std::fclose(f);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    const uint8_t choices = in.Take<uint8_t>();
    std::vector<uint8_t> nv = g_crash->nv;
    const size_t from = (choices & 1) != 0 ? 0 : kImagesAt;
    const size_t imagesEnd = kImagesAt + 64 * size_t(g_crash->tags);
    std::vector<uint8_t> bytes = in.Bytes(imagesEnd - from);
    if (!bytes.empty()) {
        std::memcpy(nv.data() + from, bytes.data(), bytes.size());
    }
    if ((choices & 2) == 0) {
        uint64_t regionAddress = 0;
        std::memcpy(&regionAddress, nv.data() + offsetof(KX_NV_CACHE_HEADER, RegionAddress), 8);
        for (size_t at = kImagesAt; at + 64 <= imagesEnd; at += 64) {
            auto* image = reinterpret_cast<KX_CACHE_TAG_IMAGE*>(&nv[at]);
            image->KeyCheck = KX_TagImageCheckInRegion(image, kArrayId, regionAddress);
        }
    }
    Core after(&nv);
    KX_CORE_LOGICAL_DEVICE* device = after.MakeArray(kMirror);
    device->Id.DeviceID = kArrayId;
    CacheTest::EnableCache(device);
    for (size_t i = 0; i < after.memberDisks[0].size(); ++i) {
        after.memberDisks[0][i]->bytes = g_crash->disks[i];
    }
    // Every buffer is free or held by exactly one restored line.
    std::vector<uint64_t> held;
    for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr; tag = tag->LruNext) {
        for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
            if (tag->Image.Buffer[i] != 0) {
                if (!after.fx.IsPoolBuffer(tag->Image.Buffer[i])) {
                    std::abort();
                }
                held.push_back(tag->Image.Buffer[i]);
            }
        }
    }
    std::sort(held.begin(), held.end());
    if (std::adjacent_find(held.begin(), held.end()) != held.end() ||
        KX_FreeBufferCount + held.size() != after.fx.bufferCount()) {
        std::abort();
    }
    KX_CacheCheckRestoredLines();
    after.FlushAll();
    // The copies of the mirror agree wherever the lines went.
    for (uint32_t span = 0; span < kMirror.spans; ++span) {
        if (after.Member(span, 0).bytes != after.Member(span, 1).bytes) {
            std::abort();
        }
    }
    after.Finish();
    return 0;
}
