// The mappers against the worked examples of the routing rules: parity sets, RAID50, striping,
// mirror copies, volumes, the reserved-head requests, the protect zone of a transform and the
// range routines of the log replay.

#include <algorithm>

#include "io_fixture.h"
#include "kx_divisor.h"
#include "kx_geometry.h"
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
        {"the scan checkpoint", 5000, KX_IOC_FLAG3_METADATA_AREA, 3, 0, 0, 2, true},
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

// One device record of a random geometry with no disks behind it, so that it can be as large
// as the stored format allows: each element has its own handle and data start, so that a
// sector sent to the wrong span, copy or offset shows.
KX_CORE_LOGICAL_DEVICE* RandomDevice(std::mt19937_64& random, uint32_t level, uint32_t spans,
                                     uint32_t members, bool is4K,
                                     const std::vector<uint64_t>& elementSectors)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(spans, members, 1, 0);
    EXPECT_NE(device, nullptr);
    device->State = KX_LD_STATE_NORMAL;
    device->base_type = level;
    device->first_count = spans;
    device->second_count = members;
    device->ElementCount = spans * members;
    device->SectorIs4K = is4K ? 1 : 0;
    device->Id.DeviceHandle.Internal = 3;
    device->Id.DeviceID = 0xA003;
    uint64_t capacity = 0;
    for (uint32_t span = 0; span < spans; ++span) {
        capacity += elementSectors[span];
        for (uint32_t column = 0; column < members; ++column) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            element->Disk.DeviceHandle = {static_cast<uint16_t>(100 + span * members + column), 1};
            element->Disk.DeviceID = 0x5000 + span * members + column;
            element->DataStart = 2048 + random() % (uint64_t{1} << 40);
            element->ExtentStart = element->DataStart - 2048;
            element->DataSectors = elementSectors[span];
            element->ExtentSectors = elementSectors[span] + 2048;
        }
    }
    device->Capacity = capacity;
    KX_SetRaidClass(device);
    KX_LogicalDevices[3] = device;
    return device;
}

// Data units per element: mostly small, often past 2^32 units in all, where unit numbers no
// longer fit 32 bits.
uint64_t RandomElementUnits(std::mt19937_64& random)
{
    switch (random() % 3) {
    case 0:
        return 1 + random() % 4096;
    case 1:
        return 1 + random() % (uint64_t{1} << 28);
    }
    return (uint64_t{1} << 32) + random() % (uint64_t{1} << 37);
}

// LBAs of a device of `end` sectors: random ones, both ends, and the sectors around the
// first unit number that needs more than 32 bits.
std::vector<uint64_t> ProbeLbas(std::mt19937_64& random, uint64_t end, uint64_t unit)
{
    std::vector<uint64_t> lbas = {0, end - 1};
    for (uint64_t edge : {(uint64_t{1} << 32) * unit - 1, (uint64_t{1} << 32) * unit}) {
        if (edge < end) {
            lbas.push_back(edge);
        }
    }
    for (int i = 0; i < 300; ++i) {
        lbas.push_back(random() % end);
    }
    return lbas;
}

// Striping, mirrors and striped mirrors over random geometries (1 to 16 spans and copies, a
// few wider; 512- and 4096-byte sectors; devices up to 2^45 sectors): every probed sector, for
// every copy, lands where the routing rules put it: unit n = lba / u on span n mod s, at
// member offset (n / s) u + lba mod u; the span selector agrees.
TEST(RouteModel, StripedAndMirroredSectorsLandWhereTheRulesPutThem)
{
    kxtest::CoreFixture fx;
    KX_InitDone = 1;
    std::mt19937_64 random(41);
    for (int geometry = 0; geometry < 600; ++geometry) {
        const uint32_t spans =
            random() % 8 == 0 ? 17 + random() % (KX_MAX_SPANS - 16) : 1 + random() % 16;
        const uint32_t copies = random() % 3 == 0 ? 1 : 1 + random() % 16;
        const bool is4K = random() % 2 == 0;
        const uint64_t u = is4K ? 16 : 128;
        const std::vector<uint64_t> sectors(spans, RandomElementUnits(random) * u);
        KX_CORE_LOGICAL_DEVICE* device =
            RandomDevice(random, KX_LEVEL_MIRROR, spans, copies, is4K, sectors);
        SCOPED_TRACE(testing::Message()
                     << spans << " spans x " << copies << " copies, " << (is4K ? 4096 : 512)
                     << "-byte sectors, capacity " << device->Capacity);
        for (uint64_t lba : ProbeLbas(random, device->Capacity, u)) {
            const uint64_t rowSectors = spans * u;
            const uint64_t row = lba / rowSectors;
            const uint32_t span = static_cast<uint32_t>(lba % rowSectors / u);
            const uint64_t offset = row * u + lba % u;
            for (uint32_t copy = 0; copy <= copies; ++copy) {
                KX_IOC ioc{};
                ioc.DeviceKey = {3, 0};
                ioc.WorkLba = lba;
                ioc.SectorCount = 1;
                ioc.Flags = KX_IOC_FLAG_READ;
                ioc.Flags3 = copy;
                ASSERT_EQ(KX_MapStripeMirror(&ioc), 0u) << "lba " << lba;
                // A copy the device does not have reads the first.
                const uint32_t column = copies > 1 && copy < copies ? copy : 0;
                const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
                ASSERT_EQ(ioc.Device, element->Disk.DeviceHandle.Internal)
                    << "lba " << lba << " copy " << copy;
                ASSERT_EQ(ioc.Lba, element->DataStart + offset) << "lba " << lba;
                ASSERT_EQ(KX_SelectStripeMirror(&ioc), span) << "lba " << lba;
            }
        }
        KX_LogicalDevices[3] = nullptr;
        KX_FREE(device);
    }
    KX_InitDone = 0;
}

// Volumes join their elements end to end, each of its own random size: a sector lands in the
// first span whose elements' sizes add up past it.
TEST(RouteModel, VolumeSectorsLandInTheSpanTheirSumsPutThemIn)
{
    kxtest::CoreFixture fx;
    KX_InitDone = 1;
    std::mt19937_64 random(43);
    for (int geometry = 0; geometry < 300; ++geometry) {
        const uint32_t spans = 1 + random() % 16;
        const bool is4K = random() % 2 == 0;
        std::vector<uint64_t> sectors;
        for (uint32_t span = 0; span < spans; ++span) {
            sectors.push_back(RandomElementUnits(random) * (is4K ? 16 : 128) + random() % 100);
        }
        KX_CORE_LOGICAL_DEVICE* device =
            RandomDevice(random, KX_LEVEL_VOLUME, spans, 1, is4K, sectors);
        for (uint64_t lba : ProbeLbas(random, device->Capacity, is4K ? 16 : 128)) {
            uint32_t span = 0;
            uint64_t before = 0;
            while (lba >= before + sectors[span]) {
                before += sectors[span];
                span += 1;
            }
            KX_IOC ioc{};
            ioc.DeviceKey = {3, 0};
            ioc.WorkLba = lba;
            ioc.SectorCount = 1;
            ioc.Flags = KX_IOC_FLAG_READ;
            ASSERT_EQ(KX_MapSpan(&ioc), 0u) << "lba " << lba;
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, 0);
            ASSERT_EQ(ioc.Device, element->Disk.DeviceHandle.Internal) << "lba " << lba;
            ASSERT_EQ(ioc.Lba, element->DataStart + (lba - before)) << "lba " << lba;
        }
        KX_LogicalDevices[3] = nullptr;
        KX_FREE(device);
    }
    KX_InitDone = 0;
}

// The 16 KB pieces of a transfer, up to the largest count a request carries.
TEST(RouteModel, PiecesCoverEveryByteOfATransfer)
{
    std::mt19937 random(47);
    for (int i = 0; i < 100000; ++i) {
        const uint32_t sectors =
            i < 1000 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(random());
        for (uint32_t flags : {0u, KX_IOC_FLAG_4K}) {
            const uint64_t bytes = uint64_t{sectors} * (flags != 0 ? 4096 : 512);
            ASSERT_EQ(KX_PiecesOf(sectors, flags), (bytes + 16383) / 16384)
                << sectors << " sectors, flags " << flags;
        }
    }
    EXPECT_EQ(KX_PiecesOf(0xFFFFFFFFu, 0), 0x8000000u);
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

// Both directions of a transform at every edge of the protect zone [1024, 1536), with a
// partner of another level (striping onto a 3-member parity set), so that the router's choice
// of mapper shows in where a child lands: a child wholly below the zone, one starting at its
// first sector, on its last one, at its end; the entry's lookup by first sector with the
// boundary it cuts at; and the alert of a child that touches the zone while a region runs.
TEST_F(Route, EachSideOfTheZoneEdgesGoesWhereItsDirectionSends)
{
    KX_CORE_LOGICAL_DEVICE* source = MakeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096}, 3, 10);
    KX_CORE_LOGICAL_DEVICE* partner = MakeArray({KX_LEVEL_PARITY, 1, 3, 512, {}, 4096}, 4, 20);
    KX_LogicalDevices[4] = nullptr;
    source->Partner = partner;
    source->ProtectFirstSector = 1024;
    source->ProtectSectorCount = 512;
    source->MapIo = KX_ProtectZoneRouter;
    // Where sector L lies by the layout rules: striping over 2 spans of one member, or the
    // parity set of 3 (2 data columns, the parity column rotating by row).
    const auto onSource = [&](uint64_t l) {
        const uint32_t span = static_cast<uint32_t>(l % 256 / 128);
        return std::pair<uint16_t, uint64_t>{
            static_cast<uint16_t>(KX_Element(source, span, 0)->Disk.DeviceHandle.Internal),
            KX_Element(source, span, 0)->DataStart + l / 256 * 128 + l % 128};
    };
    const auto onPartner = [&](uint64_t l) {
        const uint64_t row = l / 256;
        const uint32_t data = static_cast<uint32_t>(l % 256 / 128);
        const uint32_t parity = static_cast<uint32_t>(row % 3);
        const uint32_t column = data < parity ? data : data + 1;
        return std::pair<uint16_t, uint64_t>{
            static_cast<uint16_t>(KX_Element(partner, 0, column)->Disk.DeviceHandle.Internal),
            KX_Element(partner, 0, column)->DataStart + row * 128 + l % 128};
    };
    struct ZoneCase {
        const char* what;
        uint64_t lba;
        uint32_t count;
        bool forwardToPartner;
        bool backwardToPartner;
    };
    const ZoneCase cases[] = {
        {"ends at the zone's start", 1000, 24, true, false},
        {"starts at the zone's start", 1024, 8, false, false},
        {"the zone's last sector", 1535, 1, false, false},
        {"across the zone's end", 1530, 12, false, false},
        {"starts at the zone's end", 1536, 8, false, true},
    };
    // Touching the zone while a region runs raises the alert; the request goes on.
    struct AlertCase {
        uint64_t lba;
        uint32_t count;
        bool alert;
    };
    const AlertCase alerts[] = {
        {1000, 24, false}, {1000, 25, true}, {1535, 1, true}, {1530, 12, true}, {1536, 8, false}};
    for (const uint32_t direction : {KX_TRANSFORM_FORWARD, KX_TRANSFORM_BACKWARD}) {
        source->TransformFlags = direction;
        const bool forward = direction == KX_TRANSFORM_FORWARD;
        for (const ZoneCase& c : cases) {
            SCOPED_TRACE(testing::Message() << (forward ? "forward: " : "backward: ") << c.what);
            KX_IOC* ioc = Child(c.lba);
            ioc->SectorCount = c.count;
            const bool toPartner = forward ? c.forwardToPartner : c.backwardToPartner;
            EXPECT_EQ(source->MapIo(ioc), 0u);
            EXPECT_EQ((ioc->Flags & KX_IOC_FLAG_PARTNER) != 0, toPartner);
            const auto place = toPartner ? onPartner(c.lba) : onSource(c.lba);
            EXPECT_EQ(ioc->Device, place.first);
            EXPECT_EQ(ioc->Lba, place.second);
        }
        source->TaskControl |= KX_TASK_CONTROL_REGION_RUNNING;
        for (const AlertCase& c : alerts) {
            SCOPED_TRACE(testing::Message() << "alert for " << c.lba << "+" << c.count);
            fx.prints.clear();
            KX_IOC* ioc = Child(c.lba);
            ioc->SectorCount = c.count;
            source->MapIo(ioc);
            const auto raised =
                std::count_if(fx.prints.begin(), fx.prints.end(), [](const std::string& p) {
                    return p.rfind("ALERT - io in protect zone", 0) == 0;
                });
            EXPECT_EQ(raised, c.alert ? 1 : 0);
        }
        source->TaskControl &= ~KX_TASK_CONTROL_REGION_RUNNING;
        // The entry's lookup by first sector, and where it cuts the request.
        struct Lookup {
            uint64_t lba;
            bool toPartner;
            uint64_t boundary; // 0: the capacity
        };
        const Lookup forwardLookups[] = {
            {1023, true, 1024}, {1024, false, 1536}, {1535, false, 1536}, {1536, false, 0}};
        const Lookup backwardLookups[] = {
            {1023, false, 1024}, {1024, false, 1536}, {1535, false, 1536}, {1536, true, 0}};
        for (const Lookup& l : forward ? forwardLookups : backwardLookups) {
            SCOPED_TRACE(testing::Message()
                         << (forward ? "forward" : "backward") << " lookup at " << l.lba);
            KX_IOC* request = Child(0);
            request->Device = 3;
            request->Lba = l.lba;
            EXPECT_EQ(KX_GetIoTargetDevice(request), l.toPartner ? partner : source);
            EXPECT_EQ(request->BoundaryLba, l.boundary != 0 ? l.boundary : source->Capacity);
        }
    }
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
            uint32_t rest = 0;
            ASSERT_EQ(KX_DivideByCount(x, static_cast<uint32_t>(d), &rest), x / d)
                << x << " / " << d;
            ASSERT_EQ(rest, x % d) << x << " % " << d;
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
