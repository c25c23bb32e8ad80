// The bitmaps at configuration load: each redundant device reads its dirty-region bitmap back
// from its first member (compared with the image the test writes there), learns whether it
// records dirty regions, and a transform pair shares one bitmap or keeps two.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "io_fixture.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace {

uint32_t gLoadEnded;

void LoadEnded(KX_IOC*)
{
    gLoadEnded += 1;
}

class ConfigBitmap : public iotest::IoTest {
  protected:
    ConfigBitmap() : IoTest({.iocs = 64, .buffers = 32})
    {
        gLoadEnded = 0;
        KX_CacheColdStart = 1;
        KX_IoLogColdStart = 1;
    }

    ~ConfigBitmap() override
    {
        KX_CacheColdStart = 1;
        KX_IoLogColdStart = 1;
    }

    static uint64_t HeadLba(const KX_CORE_LOGICAL_ELEMENT* first, uint32_t sectorSize)
    {
        return first->ExtentStart + (sectorSize == 512 ? 128 : 16);
    }

    // The image the first member holds: `dirty` sets bit 0 (the arrays here are one region
    // long), else all clear.
    std::vector<uint8_t> WriteImage(uint16_t handle, uint32_t sectorSize, bool dirty)
    {
        std::vector<uint8_t> image(sectorSize, 0);
        if (dirty) {
            image[0] = 0x01;
        }
        std::memcpy(Member(0, 0, handle).Sector(HeadLba(Element(0, 0, handle), sectorSize)),
                    image.data(), sectorSize);
        return image;
    }

    void Load(uint32_t expectStatus = KX_STATUS_SUCCESS)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Status = expectStatus;
        ioc->State = 157;
        ioc->Callback = LoadEnded;
        KX_ConfigBitmap(ioc);
        RunUntilIdle();
        EXPECT_EQ(gLoadEnded, 1u);
        EXPECT_EQ(ioc->State, 157u) << "the caller resumes where it stopped";
        EXPECT_EQ(ioc->Callback, LoadEnded);
        EXPECT_EQ(ioc->Status, expectStatus) << "the status is the caller's";
        KX_FreeIoc(ioc);
        gLoadEnded = 0;
    }

    static std::vector<uint8_t> BitmapOf(const KX_CORE_LOGICAL_DEVICE* device)
    {
        if (device->Bitmap == nullptr) {
            return {};
        }
        return {device->Bitmap, device->Bitmap + device->BitmapBytes};
    }

    void FinishBitmaps(KX_CORE_LOGICAL_DEVICE* partner = nullptr)
    {
        for (KX_CORE_LOGICAL_DEVICE* device : devices) {
            if (device == partner) {
                continue;
            }
            KX_FreeLogicalBitmap(device);
        }
        if (partner != nullptr) {
            KX_FreeLogicalBitmap(partner);
            for (KX_CORE_LOGICAL_DEVICE* device : devices) {
                device->Partner = nullptr;
            }
        }
        Finish();
    }
};

TEST_F(ConfigBitmap, EachRedundantDeviceTakesItsBitmapAndLearnsWhetherItIsDirty)
{
    struct Case {
        const char* name;
        iotest::ArrayShape shape;
        bool dirty;
        uint32_t optionsBefore;
        uint32_t expectOptions; // of bits 0, 2 and 0x100
    };
    const uint32_t kept = KX_OPTION_BITMAP_VALID;
    const uint32_t dirty = KX_OPTION_BITMAP_DIRTY;
    const uint32_t recon = KX_OPTION_RECONSTRUCT_WRITES;
    const Case cases[] = {
        {"dirty mirror", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, true, 0, kept | dirty},
        {"dirty mirror 4K", {KX_LEVEL_MIRROR, 1, 2, 4096, {}, 8192}, true, 0, kept | dirty},
        {"dirty parity", {KX_LEVEL_PARITY, 1, 3, 512, {}, 8192}, true, 0, kept | dirty | recon},
        {"clean mirror said dirty", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, false, dirty, kept},
        {"stripe", {KX_LEVEL_MIRROR, 1, 1, 512, {}, 8192}, true, dirty, 0},
    };
    // Each case on its own handle and disks: a finished case's arrays are gone from the table.
    uint16_t handle = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handle += 1;
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(c.shape, handle, uint16_t(handle * 10), 4096);
        device->Options = c.optionsBefore;
        const std::vector<uint8_t> image = WriteImage(handle, c.shape.sectorSize, c.dirty);
        Load();
        EXPECT_EQ(device->Options & (kept | dirty | recon), c.expectOptions);
        if (c.shape.members > 1) {
            EXPECT_EQ(device->BitmapBytes, c.shape.sectorSize);
            EXPECT_EQ(BitmapOf(device), image) << "the bitmap is the image on the first member";
        } else {
            EXPECT_EQ(device->Bitmap, nullptr) << "a stripe keeps no bitmap";
        }
        FinishBitmaps();
    }
}

// With a valid NV cache or I/O log only a device the configuration calls dirty is tested.
TEST_F(ConfigBitmap, AWarmStartTestsOnlyDevicesCalledDirty)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, 3, 10, 4096);
    const std::vector<uint8_t> image = WriteImage(3, 512, true);
    KX_IoLogColdStart = 0;
    Load();
    EXPECT_EQ(BitmapOf(device), image) << "the bits are read all the same";
    EXPECT_EQ(device->Options & KX_OPTION_BITMAP_DIRTY, 0u);
    FinishBitmaps();
}

// A bitmap that cannot be read, and one with a bit set past the device's last region (a
// damaged image, or one of another geometry), tell nothing: every region is dirty, and the
// device waits for its check.
TEST_F(ConfigBitmap, ABitmapThatCannotBeReadOrDoesNotFitIsAllDirty)
{
    std::vector<uint8_t> allRegions(512, 0);
    allRegions[0] = 0x01; // the arrays here are one region long
    for (bool readFails : {true, false}) {
        SCOPED_TRACE(readFails ? "read fails" : "stray bit");
        KX_CORE_LOGICAL_DEVICE* device =
            MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, 3, 10, 4096);
        std::vector<uint8_t> image(512, 0);
        image[200] = readFails ? 0 : 0x10;
        std::memcpy(Member(0, 0).Sector(HeadLba(Element(0, 0), 512)), image.data(), 512);
        if (readFails) {
            Member(0, 0).InjectError(HeadLba(Element(0, 0), 512), 1, KX_STATUS_MEDIUM_ERROR);
        }
        Load();
        EXPECT_EQ(BitmapOf(device), allRegions);
        EXPECT_NE(device->Options & KX_OPTION_BITMAP_DIRTY, 0u);
        Member(0, 0).errors.clear();
        FinishBitmaps();
    }
}

// A transform pair: a source running a Check shares its bitmap and its Options word; a
// Transform gives the partner a bitmap of its own, read from the partner's first member; a
// partner that is no longer redundant keeps none.
TEST_F(ConfigBitmap, ATransformPairSharesOrKeepsTwoBitmaps)
{
    struct Case {
        const char* name;
        uint32_t taskKind;
        uint32_t partnerMembers;
        uint32_t expectPair;
    };
    const Case cases[] = {
        {"check shares", KX_TASK_CHECK, 2, 2},
        {"transform reads its own", KX_TASK_TRANSFORM, 2, 1},
        {"restore of another shape reads its own", KX_TASK_RESTORE, 3, 1},
        {"stripe partner keeps none", KX_TASK_TRANSFORM, 1, 0},
    };
    uint16_t handle = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handle += 2;
        const uint16_t partnerHandle = handle + 1;
        KX_CORE_LOGICAL_DEVICE* device =
            MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, handle, uint16_t(handle * 10), 4096);
        KX_CORE_LOGICAL_DEVICE* partner =
            MakeArray({KX_LEVEL_MIRROR, 1, c.partnerMembers, 512, {}, 8192}, partnerHandle,
                      uint16_t(partnerHandle * 10), 4096);
        // A partner hangs off its source only, as the configuration read builds it.
        KX_LogicalDevices[partnerHandle] = nullptr;
        device->Partner = partner;
        device->TaskKind = c.taskKind;
        const std::vector<uint8_t> image = WriteImage(handle, 512, true);
        KX_LogicalDevices[partnerHandle] = partner;
        const std::vector<uint8_t> partnerImage = WriteImage(partnerHandle, 512, false);
        KX_LogicalDevices[partnerHandle] = nullptr;
        Load();
        EXPECT_EQ(KX_CheckTransformPair(device), c.expectPair);
        EXPECT_EQ(BitmapOf(device), image);
        EXPECT_NE(device->Options & KX_OPTION_BITMAP_DIRTY, 0u);
        switch (c.expectPair) {
        case 2:
            EXPECT_EQ(partner->Bitmap, device->Bitmap);
            EXPECT_EQ(partner->BitmapBytes, device->BitmapBytes);
            EXPECT_EQ(partner->BitmapRegionSectors, device->BitmapRegionSectors);
            EXPECT_EQ(partner->Options, device->Options);
            break;
        case 1:
            EXPECT_NE(partner->Bitmap, device->Bitmap);
            EXPECT_EQ(BitmapOf(partner), partnerImage);
            EXPECT_EQ(partner->Options & (KX_OPTION_BITMAP_VALID | KX_OPTION_BITMAP_DIRTY),
                      KX_OPTION_BITMAP_VALID);
            break;
        default:
            EXPECT_EQ(partner->Bitmap, nullptr);
            EXPECT_EQ(partner->BitmapBytes, 0u);
            EXPECT_EQ(partner->Options & KX_OPTION_BITMAP_VALID, 0u);
            break;
        }
        FinishBitmaps(partner);
    }
}

TEST_F(ConfigBitmap, NoRedundantDeviceResumesTheCallerAtOnce)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 1, 512, {}, 8192}, 3, 10, 4096);
    const size_t issues = fx.busIssues.size();
    Load();
    EXPECT_EQ(fx.busIssues.size(), issues) << "nothing is read";
    EXPECT_EQ(device->Bitmap, nullptr);
    FinishBitmaps();
}

} // namespace
