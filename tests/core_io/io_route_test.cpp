// The mappers against the worked examples of the routing rules: parity sets, RAID50, striping,
// mirror copies, volumes, the reserved-head requests, the protect zone of a transform and the
// range routines of the log replay.

#include "io_fixture.h"
#include "kx_divisor.h"
#include "kx_io_route.h"

namespace {

using iotest::ArrayShape;

class Route : public iotest::IoTest {
  protected:
    // A child of device 3 at a working sector, as the machines hand it to a mapper.
    KX_IOC* Child(uint64_t workLba, uint32_t flags3 = 0, uint16_t key = 3)
    {
        KX_IOC* ioc = fx.GetIoc();
        taken.push_back(ioc);
        ioc->DeviceKey = {key, 0};
        ioc->WorkLba = workLba;
        ioc->SectorCount = 1;
        ioc->Flags = KX_IOC_FLAG_READ;
        ioc->Flags3 = flags3;
        return ioc;
    }

    void TearDown() override
    {
        for (KX_IOC* ioc : taken) {
            KX_FreeIoc(ioc);
        }
        taken.clear();
        Finish();
    }

    std::vector<KX_IOC*> taken;
};

struct MapCase {
    const char* what;
    uint64_t workLba;
    uint32_t flags3;
    uint16_t key;
    uint32_t span, column;
    uint64_t offset; // from DataStart, or from ExtentStart with a reserved-head flag
    bool fromExtent = false;
};

void ExpectMaps(iotest::IoTest* test, KX_CORE_LOGICAL_DEVICE* device, KX_IOC* ioc, const MapCase& c)
{
    SCOPED_TRACE(c.what);
    EXPECT_EQ(device->MapIo(ioc), 0u);
    const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, c.span, c.column);
    EXPECT_EQ(ioc->Device, element->Disk.DeviceHandle.Internal);
    EXPECT_EQ(ioc->Lba, (c.fromExtent ? element->ExtentStart : element->DataStart) + c.offset);
    (void)test;
}

TEST_F(Route, ParityStripingAndMirrorExamples)
{
    KX_CORE_LOGICAL_DEVICE* raid5 = MakeArray({KX_LEVEL_PARITY, 1, 4, 512, {}, 4096}, 3, 10);
    const MapCase parity[] = {
        {"0: row 0's parity is column 0", 0, 0, 3, 0, 1, 0},
        {"384: row 1, data column 0 on column 0", 384, 0, 3, 0, 0, 128},
        {"the parity of row 1", 384, 0, 3 | KX_DEVICE_KEY_PARITY, 0, 1, 128},
        {"1000: data column 1 of row 2", 1000, 0, 3, 0, 1, 360},
        {"the parity of row 3", 3 * 384, 0, 3 | KX_DEVICE_KEY_PARITY, 0, 3, 384},
        {"the bitmap head", 5000, KX_IOC_FLAG3_BITMAP_AREA | KX_IOC_FLAG3_CACHED_DEVICE, 3, 0, 0,
         128, true},
        {"the scan checkpoint", 5000, KX_IOC_FLAG3_METADATA_AREA, 3, 0, 0, 130, true},
        // A block that only carries its device (a cache flush) is data at its sector: the
        // carried device never sends it into the reserved head.
        {"1000 with its device carried", 1000, KX_IOC_FLAG3_CACHED_DEVICE, 3, 0, 1, 360},
        {"the parity of row 3, device carried", 3 * 384, KX_IOC_FLAG3_CACHED_DEVICE,
         3 | KX_DEVICE_KEY_PARITY, 0, 3, 384},
    };
    for (const MapCase& c : parity) {
        KX_IOC* ioc = Child(c.workLba, c.flags3, c.key);
        if ((c.flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0) {
            ioc->pLogicalDevice = raid5;
        }
        ExpectMaps(this, raid5, ioc, c);
    }
    KX_CORE_LOGICAL_DEVICE* raid50 = MakeArray({KX_LEVEL_PARITY, 2, 3, 512, {}, 4096}, 4, 20);
    KX_IOC* ioc = Child(256, 0, 4);
    ExpectMaps(this, raid50, ioc, {"256 lies in span 1, row 0", 256, 0, 4, 1, 1, 0});
    KX_CORE_LOGICAL_DEVICE* stripe = MakeArray({KX_LEVEL_PARITY, 4, 1, 512, {}, 4096}, 5, 30);
    ioc = Child(130, 0, 5);
    ExpectMaps(this, stripe, ioc, {"130: span 1 at 2", 130, 0, 5, 1, 0, 2});
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 6, 40);
    ioc = Child(77, 1, 6);
    ExpectMaps(this, mirror, ioc, {"copy 1", 77, 1, 6, 0, 1, 77});
    ioc = Child(77, 5, 6);
    ExpectMaps(this, mirror, ioc, {"copy 5 of 2 reads copy 0", 77, 5, 6, 0, 0, 77});
}

TEST_F(Route, VolumesWalkTheirSpansAndStopAtTheEnd)
{
    KX_CORE_LOGICAL_DEVICE* volume = MakeArray({KX_LEVEL_VOLUME, 2, 1, 512, {1000, 2000}, 0});
    ExpectMaps(this, volume, Child(999), {"999 in span 0", 999, 0, 3, 0, 0, 999});
    ExpectMaps(this, volume, Child(1000), {"1000 at span 1's start", 1000, 0, 3, 1, 0, 0});
    EXPECT_EQ(volume->MapIo(Child(3000)), 1u) << "past the end is absent";
    // An element count from disk larger than the rows: the walk stays inside the record.
    volume->ElementCount = 200;
    EXPECT_EQ(volume->MapIo(Child(2999)), 0u);
    EXPECT_EQ(volume->MapIo(Child(5000)), 1u);
}

TEST_F(Route, UnusableMembersAnswerAbsentAndAWriteToAnOfflineOneIsReported)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    fx.services.ConfigWritesEnabled = 0;
    Element(0, 1)->Flags = KX_ELEMENT_OFFLINE;
    KX_IOC* read = Child(10, 1);
    EXPECT_EQ(mirror->MapIo(read), 1u);
    EXPECT_EQ(Element(0, 1)->Flags, KX_ELEMENT_OFFLINE) << "a read reports nothing";
    KX_IOC* write = Child(10, 1);
    write->Flags = KX_IOC_FLAG_WRITE;
    EXPECT_EQ(mirror->MapIo(write), 1u);
    EXPECT_NE(Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u) << "the write starts its failure";
    KX_ErrorCommitPending[3] = 0;
    // The device's cache policy reaches the member flags only with its own bits.
    mirror->CachePolicy = 0xFFFFFFFF;
    KX_IOC* flagged = Child(10, 0);
    mirror->MapIo(flagged);
    EXPECT_EQ(flagged->Flags & ~(KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD),
              KX_IOC_FLAG_READ);
}

TEST_F(Route, AForwardTransformSendsWhatLiesBelowTheZoneToThePartner)
{
    KX_CORE_LOGICAL_DEVICE* source = MakeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096}, 3, 10);
    KX_CORE_LOGICAL_DEVICE* partner = MakeArray({KX_LEVEL_MIRROR, 3, 1, 512, {}, 4096}, 4, 20);
    KX_LogicalDevices[4] = nullptr; // the partner has no handle of its own
    source->Partner = partner;
    source->TransformFlags = KX_TRANSFORM_FORWARD;
    source->ProtectFirstSector = 1024;
    source->ProtectSectorCount = 512;
    source->MapIo = KX_ProtectZoneRouter;
    struct ZoneCase {
        const char* what;
        uint64_t lba;
        uint32_t count;
        uint32_t flags3;
        bool toPartner;
    };
    const ZoneCase cases[] = {
        {"wholly below the zone", 1000, 24, 0, true},
        {"inside the zone", 1100, 8, 0, false},
        {"inside the zone, moving data", 1100, 8, KX_IOC_FLAG3_MOVE_DATA, true},
        {"past the zone", 1536, 8, 0, false},
    };
    for (const ZoneCase& c : cases) {
        SCOPED_TRACE(c.what);
        KX_IOC* ioc = Child(c.lba, c.flags3);
        ioc->SectorCount = c.count;
        EXPECT_EQ(source->MapIo(ioc), 0u);
        EXPECT_EQ((ioc->Flags & KX_IOC_FLAG_PARTNER) != 0, c.toPartner);
        const uint16_t first = c.toPartner ? 20 : 10;
        EXPECT_GE(ioc->Device, first);
        EXPECT_LT(ioc->Device, first + (c.toPartner ? 3 : 2));
    }
    // The entry's target lookup: below the zone the partner, cut at the zone's start.
    KX_IOC* request = Child(0);
    request->Device = 3;
    request->Lba = 1000;
    EXPECT_EQ(KX_GetIoTargetDevice(request), partner);
    EXPECT_EQ(request->BoundaryLba, 1024u);
    request->Lba = 1100;
    EXPECT_EQ(KX_GetIoTargetDevice(request), source);
    EXPECT_EQ(request->BoundaryLba, 1536u);
    source->Partner = nullptr;
    KX_LogicalDevices[4] = partner;
}

TEST_F(Route, AlignToStripeWidensToWholeRows)
{
    MakeArray({KX_LEVEL_MIRROR, 3, 2, 512, {}, 4096}, 3, 10);
    MakeArray({KX_LEVEL_VOLUME, 2, 1, 512, {1000, 2000}, 0}, 4, 20);
    KX_IOC* striped = Child(0);
    striped->Lba = 10;
    striped->SectorCount = 500;
    KX_AlignToStripe(striped);
    EXPECT_EQ(striped->Lba, 0u);
    EXPECT_EQ(striped->SectorCount, 768u) << "rows of 3 x 128";
    KX_IOC* volume = Child(0, 0, 4);
    volume->Lba = 10;
    volume->SectorCount = 300;
    KX_AlignToStripe(volume);
    EXPECT_EQ(volume->Lba, 0u);
    EXPECT_EQ(volume->SectorCount, 384u);
    EXPECT_EQ(KX_SpanRowDataSectors(striped), 128u);
}

// The mappers divide by a row's data units, a span's data columns and the member count through
// a table of multiply-and-shift divisors: each entry, and divisors beyond the table, against
// the processor's own division at the edges of every range and at random.
TEST(Divisor, DividesEveryDividendAsTheProcessorDoes)
{
    std::mt19937_64 rng(20);
    std::vector<uint64_t> divisors;
    for (uint64_t d = 1; d <= KX_SMALL_DIVISORS + 2; ++d) {
        divisors.push_back(d);
    }
    for (uint64_t d : {1000ull, 65535ull, 65536ull, 0x80000001ull, 0xFFFFFFFFull}) {
        divisors.push_back(d);
    }
    for (uint64_t d : divisors) {
        std::vector<uint64_t> dividends = {
            0,          1,         d - 1, d, d + 1, 2 * d - 1, 2 * d, 0xFFFFFFFFull, 0x100000000ull,
            1ull << 63, ~0ull - 1, ~0ull};
        for (uint32_t i = 0; i < 64; ++i) {
            const uint64_t k = rng() >> (rng() % 64);
            dividends.push_back(k * d);
            dividends.push_back(k * d - 1);
        }
        for (uint32_t i = 0; i < 200; ++i) {
            dividends.push_back(rng() >> (rng() % 64));
        }
        const KX_DIVISOR divisor = KX_MakeDivisor(static_cast<uint32_t>(d));
        for (uint64_t x : dividends) {
            ASSERT_EQ(KX_Divide(x, divisor), x / d) << x << " / " << d;
            ASSERT_EQ(KX_DivideByCount(x, d), x / d) << x << " / " << d;
        }
    }
}

// The parity mapper and its span selector against the model of the routing rules, over random
// geometries (3 to 16 members, one to 20 spans, 512 and 4096 sectors; rows of more data units
// than the divisor table holds among them) and sectors from the first rows to the far end of
// the 64-bit range, row edges included.
TEST_F(Route, ParityMappingMatchesTheModelOverRandomGeometries)
{
    std::mt19937_64 rng(7);
    for (uint32_t g = 0; g < 160; ++g) {
        ArrayShape shape{KX_LEVEL_PARITY, 1, 3, 512, {}, 128};
        shape.members = 3 + static_cast<uint32_t>(rng() % 14);
        shape.spans = g % 8 == 7 ? 5 + static_cast<uint32_t>(rng() % 16)
                                 : 1 + static_cast<uint32_t>(rng() % 4);
        if (g == 0) {
            shape.spans = 20; // 20 x 15 = 300 data units a row: past the table
            shape.members = 16;
        }
        shape.sectorSize = rng() % 2 == 0 ? 512 : 4096;
        shape.elementSectors = shape.sectorSize == 512 ? 128 : 16;
        SCOPED_TRACE(::testing::Message()
                     << shape.spans << " x " << shape.members << " at " << shape.sectorSize);
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape, 3, 10);
        const uint64_t unit = shape.sectorSize == 4096 ? 16 : 128;
        const uint64_t row = shape.spans * (shape.members - 1) * unit;
        for (uint32_t i = 0; i < 120; ++i) {
            uint64_t lba = 0;
            switch (i % 4) {
            case 0:
                lba = rng() % (1ull << 24);
                break;
            case 1:
                lba = rng() % (1ull << 44);
                break;
            case 2:
                lba = (rng() % (1ull << 40)) * row - (rng() % 2); // a row edge
                break;
            case 3:
                lba = rng() >> 1;
                break;
            }
            const iotest::ParityPlace place = iotest::ModelParityPlace(shape, lba);
            KX_IOC* data = Child(lba);
            ExpectMaps(this, device, data,
                       {"data", lba, 0, 3, place.span, place.column, place.memberSector});
            EXPECT_EQ(device->SelectGroup(data), place.span) << lba;
            KX_IOC* parity = Child(lba, 0, 3 | KX_DEVICE_KEY_PARITY);
            ExpectMaps(this, device, parity,
                       {"parity", lba, 0, 3, place.span, place.parityColumn, place.memberSector});
            for (KX_IOC* ioc : taken) {
                KX_FreeIoc(ioc);
            }
            taken.clear();
            if (HasFailure()) {
                FAIL() << "at " << lba;
            }
        }
    }
}

} // namespace
