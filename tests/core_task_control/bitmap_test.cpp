// The dirty-region bitmap: which bits a range sets, clears and tests (against a bit model
// written from the region rule), its image on the first member's reserved head, the read back,
// and the release of a bitmap two devices share.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "io_fixture.h"
#include "kx_config_services.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

// The fast path's requests in flight, counted per processor.
extern uint32_t KX_NVMeFastInFlight[KX_PROCESSOR_SLOTS][KX_ROUTE_TABLE_ENTRIES];

namespace {

using iotest::ArrayShape;

class Bitmap : public iotest::IoTest {
  protected:
    ~Bitmap() override = default;

    void FinishBitmaps()
    {
        for (KX_CORE_LOGICAL_DEVICE* device : devices) {
            KX_FreeLogicalBitmap(device);
        }
        Finish();
    }

    // A device with a bitmap of `bits` regions of d sectors (the last one cut to `lastPart`).
    KX_CORE_LOGICAL_DEVICE* WithBitmap(uint64_t d, uint32_t regions, uint64_t lastPart)
    {
        KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
        KX_SetupLogicalBitmap(device, device->Capacity);
        EXPECT_NE(device->Options & KX_OPTION_BITMAP_VALID, 0u);
        device->BitmapRegionSectors = d;
        device->Capacity = d * (regions - 1) + lastPart;
        return device;
    }

    static std::set<uint32_t> Bits(const KX_CORE_LOGICAL_DEVICE* device)
    {
        std::set<uint32_t> bits;
        for (uint32_t i = 0; i < device->BitmapBytes * 8; ++i) {
            if ((device->Bitmap[i / 8] >> (i % 8)) & 1) {
                bits.insert(i);
            }
        }
        return bits;
    }

    static std::set<uint32_t> AllRegions(uint32_t regions)
    {
        std::set<uint32_t> bits;
        for (uint32_t i = 0; i < regions; ++i) {
            bits.insert(i);
        }
        return bits;
    }

    uint32_t Test(KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint32_t sectors)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->pLogicalDevice = device;
        ioc->WorkLba = lba;
        ioc->SectorCount = sectors;
        const uint32_t answer = KX_BitmapTestRange(ioc);
        KX_FreeIoc(ioc);
        return answer;
    }
};

TEST_F(Bitmap, SetAndTestCoverEveryRegionTheRangeTouches)
{
    const uint64_t d = 1000;
    KX_CORE_LOGICAL_DEVICE* device = WithBitmap(d, 10, 500); // capacity 9500
    struct Case {
        uint64_t lba;
        uint64_t sectors;
        std::set<uint32_t> bits;
    };
    const Case cases[] = {
        {0, 1, {0}},         {999, 2, {0, 1}}, {1000, 1000, {1}}, {2500, 3000, {2, 3, 4, 5}},
        {9499, 1, {9}},      // the last sector of the device
        {9500, 10, {}},      // at the capacity: nothing
        {9000, 100000, {9}}, // cut at the capacity
    };
    for (const Case& c : cases) {
        std::memset(device->Bitmap, 0, device->BitmapBytes);
        KX_BitmapSetRange(device, c.lba, c.sectors);
        EXPECT_EQ(Bits(device), c.bits) << c.lba << "+" << c.sectors;
        for (uint32_t bit : c.bits) {
            EXPECT_EQ(Test(device, bit * d, 1), 1u);
        }
    }
    std::memset(device->Bitmap, 0, device->BitmapBytes);
    KX_BitmapSetRange(device, 4999, 1);
    EXPECT_EQ(Test(device, 3000, 1999), 1u) << "ends in the marked region";
    EXPECT_EQ(Test(device, 3000, 1000), 0u);
    EXPECT_EQ(Test(device, 5000, 0xFFFFFFFF), 0u) << "up to the capacity, past the bit";
    EXPECT_EQ(Test(device, 0, 0xFFFFFFFF), 1u);
    EXPECT_EQ(Test(device, 9500, 1), 0u);
    device->Options &= ~KX_OPTION_BITMAP_VALID;
    EXPECT_EQ(Test(device, 0, 0xFFFFFFFF), 0u) << "no bitmap: nothing set";
    device->Options |= KX_OPTION_BITMAP_VALID;
    FinishBitmaps();
}

TEST_F(Bitmap, ClearTakesOnlyRegionsCoveredWhole)
{
    const uint64_t d = 1000;
    KX_CORE_LOGICAL_DEVICE* device = WithBitmap(d, 10, 500); // capacity 9500
    struct Case {
        uint64_t lba;
        uint64_t sectors;
        std::set<uint32_t> cleared;
    };
    const Case cases[] = {
        {0, 1500, {0}},                      // [0, 1.5 D): bit 0 only
        {500, 1500, {1}},                    // [0.5 D, 2 D): bit 1 only
        {500, 1000, {}},                     // partial at both ends
        {0, 999, {}},                        // shorter than a region
        {3000, 6500, {3, 4, 5, 6, 7, 8, 9}}, // ends at the capacity: the short region too
        {9000, 500, {9}},                    // the short last region alone, to the capacity
        {8500, 1000, {9}},                   // starts inside region 8, runs past the capacity
        {9200, 300, {}},                     // starts inside the last region
        {9500, 10, {}},                      // at the capacity
    };
    for (const Case& c : cases) {
        std::memset(device->Bitmap, 0xFF, device->BitmapBytes);
        KX_BitmapClearRange(device, c.lba, c.sectors);
        std::set<uint32_t> cleared;
        for (uint32_t i = 0; i < 10; ++i) {
            if (Bits(device).count(i) == 0) {
                cleared.insert(i);
            }
        }
        EXPECT_EQ(cleared, c.cleared) << c.lba << "+" << c.sectors;
    }
    FinishBitmaps();
}

// A change writes the whole bitmap to the first element's head, 64 KB into its extent; the
// read at load brings it back. A change that leaves every bit as it was writes nothing.
TEST_F(Bitmap, ImageOnTheFirstMemberAndReadBack)
{
    for (uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        const uint16_t handle = sectorSize == 512 ? 3 : 4;
        KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, sectorSize, {}, 8192},
                                                   handle, uint16_t(handle * 10), 4096);
        KX_SetupLogicalBitmap(device, device->Capacity);
        EXPECT_EQ(device->BitmapBytes, sectorSize);
        EXPECT_GT(device->BitmapRegionSectors, 0u);
        device->BitmapRegionSectors = 16; // small regions, so a few writes set several bits
        const uint64_t head = Element(0, 0, handle)->ExtentStart + (sectorSize == 512 ? 128 : 16);
        kxtest::FakeDisk& first = Member(0, 0, handle);
        kxtest::FakeDisk& second = Member(0, 1, handle);
        std::memset(second.Sector(head), 0x5A, sectorSize);

        auto mark = [&](uint64_t lba, uint32_t sectors, bool clear) {
            KX_IOC* ioc = fx.GetIoc();
            ioc->pLogicalDevice = device;
            ioc->DeviceKey = {handle, 0};
            ioc->WorkLba = lba;
            ioc->SectorCount = sectors;
            ioc->SavedWorkLba = 77;
            ioc->SavedCount = 88;
            ioc->Flags3 = clear ? KX_IOC_FLAG3_CLEAR_BITMAP : 0;
            uint32_t done = 0;
            ioc->pOperationRecord = &done;
            ioc->Callback = [](KX_IOC* i) { *static_cast<uint32_t*>(i->pOperationRecord) += 1; };
            const size_t issues = fx.busIssues.size();
            KX_SetLogicalBitmap(ioc);
            RunUntilIdle();
            EXPECT_EQ(done, 1u);
            EXPECT_EQ(ioc->WorkLba, 77u) << "the caller's range is put back";
            EXPECT_EQ(ioc->SectorCount, 88u);
            KX_FreeIoc(ioc);
            return fx.busIssues.size() - issues;
        };
        EXPECT_EQ(mark(0, 1, false), 1u);
        EXPECT_EQ(mark(16 * 7 + 3, 40, false), 1u);
        EXPECT_EQ(mark(5, 2, false), 0u) << "bit 0 was set already";
        const std::set<uint32_t> expect{0, 7, 8, 9};
        EXPECT_EQ(Bits(device), expect);
        EXPECT_EQ(0, std::memcmp(first.Sector(head), device->Bitmap, device->BitmapBytes));
        std::vector<uint8_t> otherHead(second.Sector(head), second.Sector(head) + sectorSize);
        EXPECT_EQ(otherHead, std::vector<uint8_t>(sectorSize, 0x5A)) << "no other member";
        EXPECT_EQ(fx.busIssues.back().lba, head);
        EXPECT_EQ(fx.busIssues.back().sectors, 1u) << "one sector in both sector sizes";

        // Load: the bits come back from the disk.
        std::memset(device->Bitmap, 0, device->BitmapBytes);
        KX_IOC* ioc = fx.GetIoc();
        ioc->pLogicalDevice = device;
        ioc->DeviceKey = {handle, 0};
        ioc->Callback = [](KX_IOC*) {};
        KX_ReadLogicalBitmap(ioc);
        RunUntilIdle();
        EXPECT_EQ(Bits(device), expect);

        // A bitmap that cannot be read is taken as all dirty: every region, nothing past the
        // last one.
        first.InjectError(head, 1, KX_STATUS_MEDIUM_ERROR);
        KX_ReadLogicalBitmap(ioc);
        RunUntilIdle();
        EXPECT_EQ(Bits(device), AllRegions(512));
        first.errors.clear();
        KX_FreeIoc(ioc);

        // Clearing the whole device zeroes the image too; a count below one region clears
        // nothing.
        EXPECT_EQ(mark(0, 10, true), 0u);
        // A write of the fast path in flight relies on its marks: no clear takes them away.
        KX_NVMeFastInFlight[0][handle] = 1;
        EXPECT_EQ(mark(0, 0xFFFFFFFF, true), 0u);
        EXPECT_EQ(Bits(device), AllRegions(512));
        KX_NVMeFastInFlight[0][handle] = 0;
        EXPECT_EQ(mark(0, 0xFFFFFFFF, true), 1u);
        EXPECT_TRUE(Bits(device).empty());
        EXPECT_EQ(std::vector<uint8_t>(first.Sector(head), first.Sector(head) + sectorSize),
                  std::vector<uint8_t>(sectorSize, 0));
    }
    FinishBitmaps();
}

// A write of the image that the first member refuses leaves the disk short of its bits, so
// the next set or clear writes the image again though it changes no bit; once an image is
// written, unchanged ranges write nothing again. A failed write older than one that was
// written leaves nothing to make good.
TEST_F(Bitmap, AnImageTheDiskRefusedIsWrittenByTheNextChange)
{
    const uint16_t handle = 3;
    KX_CORE_LOGICAL_DEVICE* device =
        MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, handle, uint16_t(handle * 10), 4096);
    KX_SetupLogicalBitmap(device, device->Capacity);
    device->BitmapRegionSectors = 16;
    const uint64_t head = Element(0, 0, handle)->ExtentStart + 128;
    kxtest::FakeDisk& first = Member(0, 0, handle);
    auto mark = [&](uint64_t lba, uint32_t sectors, bool clear) {
        KX_IOC* ioc = fx.GetIoc();
        ioc->pLogicalDevice = device;
        ioc->DeviceKey = {handle, 0};
        ioc->WorkLba = lba;
        ioc->SectorCount = sectors;
        ioc->SavedWorkLba = lba;
        ioc->SavedCount = sectors;
        ioc->Flags3 = clear ? KX_IOC_FLAG3_CLEAR_BITMAP : 0;
        ioc->Callback = [](KX_IOC*) {};
        const size_t issues = fx.busIssues.size();
        KX_SetLogicalBitmap(ioc);
        RunUntilIdle();
        KX_FreeIoc(ioc);
        return fx.busIssues.size() - issues;
    };
    auto onDisk = [&] {
        return std::vector<uint8_t>(first.Sector(head), first.Sector(head) + 512);
    };
    auto inMemory = [&] {
        return std::vector<uint8_t>(device->Bitmap, device->Bitmap + device->BitmapBytes);
    };

    first.InjectError(head, 1, KX_STATUS_MEDIUM_ERROR);
    EXPECT_GE(mark(0, 1, false), 1u);
    EXPECT_EQ(onDisk(), std::vector<uint8_t>(512, 0)) << "the refused image is not there";
    EXPECT_EQ(Bits(device), std::set<uint32_t>{0});
    first.errors.clear();

    EXPECT_EQ(mark(3, 2, false), 1u) << "bit 0 is set already, but not on disk";
    EXPECT_EQ(onDisk(), inMemory());
    EXPECT_EQ(mark(3, 2, false), 0u) << "the disk holds what memory holds";

    // A failed clear: the disk keeps a bit memory has dropped; the same clear again, which
    // changes nothing in memory, writes the image.
    first.InjectError(head, 1, KX_STATUS_MEDIUM_ERROR);
    EXPECT_GE(mark(0, 16, true), 1u);
    first.errors.clear();
    EXPECT_TRUE(Bits(device).empty());
    EXPECT_NE(onDisk(), inMemory());
    EXPECT_EQ(mark(0, 16, true), 1u);
    EXPECT_EQ(onDisk(), inMemory());
    EXPECT_EQ(mark(0, 16, true), 0u);
    FinishBitmaps();
}

// A fuzz of random set and clear ranges against a bit model of the rule.
TEST_F(Bitmap, RandomRangesMatchTheModel)
{
    const uint64_t d = 64;
    KX_CORE_LOGICAL_DEVICE* device = WithBitmap(d, 40, 17);
    const uint64_t capacity = device->Capacity;
    std::vector<bool> model(40, false);
    std::mt19937 random(3);
    for (int step = 0; step < 3000; ++step) {
        const uint64_t lba = random() % (capacity + 20);
        const uint64_t sectors = random() % (d * 5);
        if (random() % 2 == 0) {
            KX_BitmapSetRange(device, lba, sectors);
            if (lba < capacity && sectors != 0) {
                const uint64_t end = std::min(capacity, lba + sectors);
                for (uint64_t bit = lba / d; bit <= (end - 1) / d; ++bit) {
                    model[bit] = true;
                }
            }
        } else {
            KX_BitmapClearRange(device, lba, sectors);
            const uint64_t end = std::min(capacity, lba + sectors);
            for (uint64_t bit = 0; bit < 40 && lba < capacity && sectors != 0; ++bit) {
                const uint64_t first = bit * d;
                const uint64_t last = std::min(capacity, first + d);
                if (lba <= first && end >= last) {
                    model[bit] = false;
                }
            }
        }
        for (uint32_t bit = 0; bit < 40; ++bit) {
            ASSERT_EQ(((device->Bitmap[bit / 8] >> (bit % 8)) & 1) != 0, model[bit])
                << "step " << step << " bit " << bit;
        }
    }
    FinishBitmaps();
}

// The image on disk is outside input. A seeded mutator damages valid images (bits flipped and
// bytes overwritten anywhere, past the last region too) on devices of random geometry: a
// loaded bitmap is the image when no bit past the device's last region is set, and otherwise
// every region and nothing more. A read that fails is the same as a damaged image.
TEST_F(Bitmap, ALoadedImageIsTakenWholeOrEveryRegionIsDirty)
{
    std::mt19937 random(2104);
    uint32_t damaged = 0;
    uint32_t taken = 0;
    for (uint32_t sectorSize : {512u, 4096u}) {
        const uint16_t handle = sectorSize == 512 ? 3 : 4;
        KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, sectorSize, {}, 8192},
                                                   handle, uint16_t(handle * 10), 4096);
        KX_SetupLogicalBitmap(device, device->Capacity);
        ASSERT_EQ(device->BitmapBytes, sectorSize);
        const uint32_t bits = sectorSize * 8;
        const uint64_t head = Element(0, 0, handle)->ExtentStart + (sectorSize == 512 ? 128 : 16);
        kxtest::FakeDisk& first = Member(0, 0, handle);
        KX_IOC* ioc = fx.GetIoc();
        for (int round = 0; round < 250; ++round) {
            SCOPED_TRACE(round);
            const uint32_t regions = 1 + random() % bits;
            const uint64_t d = 1 + random() % 300;
            device->BitmapRegionSectors = d;
            device->Capacity = d * (regions - 1) + 1 + random() % d;
            std::vector<uint8_t> image(sectorSize, 0);
            for (uint32_t bit = 0; bit < regions; ++bit) {
                if (random() % 3 == 0) {
                    image[bit / 8] |= uint8_t(1u << (bit % 8));
                }
            }
            switch (random() % 4) {
            case 0: // as written
                break;
            case 1: // flipped bits anywhere
                for (uint32_t n = 1 + random() % 4; n != 0; --n) {
                    const uint32_t bit = random() % bits;
                    image[bit / 8] ^= uint8_t(1u << (bit % 8));
                }
                break;
            case 2: // a run of bytes overwritten
                for (uint32_t at = random() % sectorSize, n = 1 + random() % 64;
                     n != 0 && at < sectorSize; --n, ++at) {
                    image[at] = uint8_t(random());
                }
                break;
            case 3: // a stray bit just past the last region
                if (regions < bits) {
                    image[regions / 8] |= uint8_t(1u << (regions % 8));
                }
                break;
            }
            const bool fails = random() % 16 == 0;
            std::memcpy(first.Sector(head), image.data(), sectorSize);
            if (fails) {
                first.InjectError(head, 1, KX_STATUS_MEDIUM_ERROR);
            }
            std::memset(device->Bitmap, 0xA5, device->BitmapBytes);
            ioc->pLogicalDevice = device;
            ioc->DeviceKey = {handle, 0};
            ioc->Callback = [](KX_IOC*) {};
            KX_ReadLogicalBitmap(ioc);
            RunUntilIdle();
            first.errors.clear();

            // Compared as bytes: sets of thousands of bits, 500 times, are slow in a debug build.
            bool stray = false;
            for (uint32_t bit = regions; bit < bits; ++bit) {
                stray = stray || ((image[bit / 8] >> (bit % 8)) & 1) != 0;
            }
            std::vector<uint8_t> expected = image;
            if (fails || stray) {
                damaged += 1;
                expected.assign(sectorSize, 0);
                for (uint32_t bit = 0; bit < regions; ++bit) {
                    expected[bit / 8] |= uint8_t(1u << (bit % 8));
                }
            } else {
                taken += 1;
            }
            ASSERT_EQ(std::vector<uint8_t>(device->Bitmap, device->Bitmap + device->BitmapBytes),
                      expected);
        }
        KX_FreeIoc(ioc);
        device->Capacity = 8192;
    }
    EXPECT_GT(damaged, 60u);
    EXPECT_GT(taken, 60u);
    FinishBitmaps();
}

// The largest bitmaps do not fit one transfer and are kept in memory only: reading one back
// cannot be done, and tells as little as a failed read.
TEST_F(Bitmap, ABitmapTooLargeForOneTransferIsReadAsAllDirty)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192});
    KX_SetupLogicalBitmap(device, device->Capacity);
    KX_FREE(device->Bitmap);
    device->BitmapBytes = 18 * KX_DATA_BUFFER_SIZE;
    device->Bitmap = static_cast<uint8_t*>(KX_MALLOC(device->BitmapBytes));
    ASSERT_NE(device->Bitmap, nullptr);
    std::memset(device->Bitmap, 0, device->BitmapBytes);
    device->BitmapRegionSectors = 1;
    const size_t issues = fx.busIssues.size();
    KX_IOC* ioc = fx.GetIoc();
    ioc->pLogicalDevice = device;
    ioc->DeviceKey = {3, 0};
    ioc->Callback = [](KX_IOC*) {};
    KX_ReadLogicalBitmap(ioc);
    RunUntilIdle();
    EXPECT_EQ(fx.busIssues.size(), issues) << "nothing is read";
    EXPECT_EQ(Bits(device), AllRegions(8192));
    KX_FreeIoc(ioc);
    FinishBitmaps();
}

// Devices of a pair share one bitmap: freeing it from one frees it once and clears both.
TEST_F(Bitmap, ASharedBitmapIsFreedOnce)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    KX_CORE_LOGICAL_DEVICE* partner = KX_AllocLogicalDevice(1, 2, 1, 0);
    KX_SetupLogicalBitmap(device, device->Capacity);
    partner->Bitmap = device->Bitmap;
    partner->BitmapBytes = device->BitmapBytes;
    partner->BitmapRegionSectors = device->BitmapRegionSectors;
    partner->Options = KX_OPTION_BITMAP_VALID;
    device->Partner = partner;
    KX_FreeLogicalBitmap(partner);
    EXPECT_EQ(device->Bitmap, nullptr);
    EXPECT_EQ(partner->Bitmap, nullptr);
    EXPECT_EQ(device->Options & KX_OPTION_BITMAP_VALID, 0u);
    EXPECT_EQ(partner->BitmapBytes, 0u);
    device->Partner = nullptr;
    KX_FreeLogicalDeviceInstance(partner);
    Finish();
}

} // namespace
