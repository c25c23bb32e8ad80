// Bus scan against fake controller layers that answer with reports built from a table: the
// physical-device list, the exchange (channel ids, rescan command, regrowth), the tables of
// controller and auxiliary records, and reports that lie about their size or run off their
// end.
#include <cstring>
#include <random>

#include "discovery_fixture.h"

namespace discovery {
namespace {

struct BusScan : DiscoveryTest {
    void TearDown() override
    {
        ExpectClean();
    }
    uint16_t RouteOf(uint16_t path, uint32_t bus)
    {
        return static_cast<uint16_t>(path * 8 + bus + 1);
    }
};

TEST_F(BusScan, ReportsOfTwoBusesBecomeTheDeviceList)
{
    UseBuses(2);
    ReportDisk host{.device = 0xFFF0, .type = KX_PD_TYPE_CORE};
    buses[0].report = BuildReport({host,
                                   {.device = 10, .capacity = 0x800000},
                                   {.device = 11, .path = 2, .presence = KX_CONFIG_PRESENCE_FAILED},
                                   {.device = 12, .state = KX_PD_STATE_SMART_ERROR}});
    buses[1].report = BuildReport({{.device = 20, .path = 1, .is4K = true, .driveFlags = 0x800}});

    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);

    EXPECT_EQ(fx.services.BusValue[0], 0x40u);
    EXPECT_EQ(fx.services.BusValue[1], 0x41u);
    for (const FakeBus& bus : buses) {
        EXPECT_EQ(bus.commands, std::vector<uint32_t>{KX_CMD_WRITE_PART_OF_READ});
        EXPECT_EQ(bus.storedRead, KX_CMD_GET_CONFIG_INFO);
    }
    const auto list = Current();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(KX_PhysicalDiskCount, 4u);
    EXPECT_EQ(KX_PhysicalHostCount, 1u);
    struct Expect {
        uint16_t device, route;
        uint32_t state;
    };
    const Expect expected[] = {{0xFFF0, RouteOf(0, 0), KX_PD_STATE_ONLINE},
                               {10, RouteOf(0, 0), KX_PD_STATE_ONLINE},
                               {11, RouteOf(2, 0), KX_PD_STATE_OFFLINE},
                               {12, RouteOf(0, 0), KX_PD_STATE_SMART_ERROR},
                               {20, RouteOf(1, 1), KX_PD_STATE_ONLINE}};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]->Id.DeviceHandle.Internal, expected[i].device) << i;
        EXPECT_EQ(list[i]->Id.DeviceHandle.Route, expected[i].route) << i;
        EXPECT_EQ(list[i]->State, expected[i].state) << i;
        EXPECT_NE(list[i]->Flags & KX_PD_FLAG_SELECTED, 0u) << i;
    }
    EXPECT_EQ(list[1]->Capacity, 0x800000u);
    EXPECT_EQ(list[4]->Is4K, 1u);
    EXPECT_EQ(KX_DriveFlags(list[4]), 0x800u);

    // The same report again refreshes the records in place.
    KX_ConfigStarted = 1;
    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);
    EXPECT_EQ(Current(), list);
    EXPECT_EQ(KX_PhysicalDiskCount, 4u);
}

TEST_F(BusScan, ARescanAsksForAPortRescanAndBuildsTheRescanList)
{
    UseBuses(1);
    buses[0].report = BuildReport({{.device = 10}, {.device = 11}});
    Run(KX_ScanBus);
    const auto current = Current();
    KX_ConfigStarted = 1;
    KX_RescanInProgress = 1;
    buses[0].commands.clear();
    buses[0].report = BuildReport({{.device = 10}, {.device = 11}, {.device = 12}});

    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);

    EXPECT_EQ(buses[0].commands, (std::vector<uint32_t>{KX_CMD_RESCAN, KX_CMD_WRITE_PART_OF_READ}));
    EXPECT_EQ(buses[0].rescans, 1u);
    EXPECT_EQ(Current(), current) << "the current list is left alone";
    EXPECT_EQ(KX_PhysicalDeviceCount, 2u);
    const auto rescanned = Rescanned();
    ASSERT_EQ(rescanned.size(), 3u);
    EXPECT_EQ(KX_RescanDiskCount, 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(rescanned[i], current.size() > i ? current[i] : nullptr);
    }
    KX_RescanInProgress = 0;
}

TEST_F(BusScan, ALargeReportGetsALargerBufferAndTheExchangeIsRepeated)
{
    UseBuses(1);
    std::vector<ReportDisk> disks;
    for (uint16_t i = 0; i < 195; ++i) {
        disks.push_back({.device = static_cast<uint16_t>(100 + i)});
    }
    buses[0].report = BuildReport(disks);
    ASSERT_GT(buses[0].report.size(), 48u * 1024);

    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);

    EXPECT_EQ(buses[0].answerLengths, (std::vector<uint32_t>{48 * 1024, 64 * 1024}));
    EXPECT_EQ(buses[0].commands.size(), 2u) << "the read is stored again";
    EXPECT_EQ(KX_PhysicalDeviceCount, 195u);
}

// The device list holds 256 records: a report that brings exactly that many is taken whole,
// one that brings a record more is refused at it.
TEST_F(BusScan, TheDeviceListTakes256RecordsAndRefusesAReportThatBringsMore)
{
    for (const uint16_t count : {uint16_t{256}, uint16_t{257}}) {
        SCOPED_TRACE(count);
        UseBuses(1);
        std::vector<ReportDisk> disks;
        for (uint16_t i = 0; i < count; ++i) {
            disks.push_back({.device = static_cast<uint16_t>(100 + i)});
        }
        buses[0].report = BuildReport(disks);
        fx.events.clear();
        EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);
        EXPECT_EQ(EventCount(KX_EVENT_BUS_REPORT_REFUSED), count > 256 ? 1u : 0u);
        EXPECT_EQ(KX_PhysicalDeviceCount, 256u);
        ExpectClean();
    }
}

TEST_F(BusScan, ControllerTableKeepsTheFirst67AndAuxiliaryTheLastBus)
{
    UseBuses(2);
    buses[0].report = BuildReport({{.device = 10}}, 70, 5, 0x100);
    buses[1].report = BuildReport({{.device = 20}}, 2, 3, 0x200);
    Run(KX_ScanBus);
    EXPECT_EQ(KX_ControllerRecordCount, 67u);
    // Copies: the records are packed, and EXPECT_EQ binds references.
    const uint64_t controllerId = KX_ControllerRecords[0].ControllerId;
    const uint64_t auxId = KX_AuxRecords[0].ItemId;
    EXPECT_EQ(controllerId, 0xC000u);
    const uint16_t route0 = KX_ControllerRecords[0].Route;
    const uint16_t route3 = KX_ControllerRecords[3].Route;
    EXPECT_EQ(route0, RouteOf(0, 0));
    EXPECT_EQ(route3, RouteOf(3, 0));
    EXPECT_EQ(KX_AuxRecordCount, 3u);
    EXPECT_EQ(auxId, 0x200u);
}

// A controller layer that keeps asking for room, or for more than any packet needs, gets
// its report refused; the other bus still comes up.
TEST_F(BusScan, HostileSizeClaimsEndTheExchange)
{
    for (uint32_t claim : {0x7FFFFFFFu, 40000u, 0x100001u}) {
        UseBuses(2);
        buses[0].report = BuildReport({{.device = 10}});
        buses[0].claimTotalSize = claim;
        buses[1].report = BuildReport({{.device = 20}});
        kxtest::doubles.calls.clear();
        fx.events.clear();
        EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS) << claim;
        EXPECT_LE(buses[0].answerReads, 2u) << claim;
        EXPECT_EQ(EventCount(KX_EVENT_BUS_REPORT_REFUSED), 1u) << claim;
        const auto list = Current();
        ASSERT_EQ(list.size(), 1u) << claim;
        EXPECT_EQ(list[0]->Id.DeviceHandle.Internal, 20u);
        ExpectClean();
    }
    // One that asks for a little more each time it is given what it asked for is refused
    // after four regrowths: five answers in all.
    UseBuses(2);
    buses[0].report = BuildReport({{.device = 10}});
    buses[0].claimMore = true;
    buses[1].report = BuildReport({{.device = 20}});
    fx.events.clear();
    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);
    EXPECT_EQ(buses[0].answerLengths.size(), 5u);
    EXPECT_EQ(EventCount(KX_EVENT_BUS_REPORT_REFUSED), 1u);
    ASSERT_EQ(Current().size(), 1u);
    EXPECT_EQ(Current()[0]->Id.DeviceHandle.Internal, 20u);
    ExpectClean();
    // One that still says "too small" once it has the room it asked for is refused then.
    UseBuses(1);
    buses[0].report = BuildReport({{.device = 10}});
    buses[0].claimTotalSize = 0xF0000;
    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);
    EXPECT_LE(buses[0].answerReads, 2u);
}

TEST_F(BusScan, RecordsAreReadNoFurtherThanTheReply)
{
    UseBuses(1);
    // Disk records fill the whole first buffer, without an end marker; the size word lies.
    std::vector<ReportDisk> disks;
    for (uint16_t i = 0; i < 190; ++i) {
        disks.push_back({.device = static_cast<uint16_t>(100 + i)});
    }
    buses[0].report = BuildReport(disks);
    ASSERT_EQ(buses[0].report.size(), 48u * 1024);
    KX_StoreLe32(buses[0].report.data() + 24, 0);
    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_PhysicalDeviceCount, 190u);
}

// The report's own total size bounds the walk over its disk records: a record that ends on
// the last byte it counts is read, one that needs a byte more is not; a total below the header
// does not bound it, and the buffer does. (A fixture per case: the device list outlives a
// scan.)
struct TotalSizeCase {
    const char* name;
    uint32_t total;
    uint32_t disks;
};

void PrintTo(const TotalSizeCase& c, std::ostream* out)
{
    *out << c.name;
}

struct BusScanTotal : BusScan, ::testing::WithParamInterface<TotalSizeCase> {};

TEST_P(BusScanTotal, TheReportsTotalSizeBoundsTheDiskRecordsToTheByte)
{
    UseBuses(1);
    buses[0].report = BuildReport({{.device = 10}, {.device = 11}, {.device = 12}});
    KX_StoreLe32(buses[0].report.data() + offsetof(KX_CONFIG_PACKET, TotalSize), GetParam().total);
    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_PhysicalDeviceCount, GetParam().disks);
}

constexpr uint32_t kHeader = KX_CONFIG_PACKET_HEADER_BYTES;
constexpr uint32_t kRecord = KX_CONFIG_DISK_RECORD_FULL_BYTES;

INSTANTIATE_TEST_SUITE_P(
    Edges, BusScanTotal,
    ::testing::Values(TotalSizeCase{"AllThreeRecords", kHeader + 3 * kRecord, 3},
                      TotalSizeCase{"OneByteShortOfTheThird", kHeader + 3 * kRecord - 1, 2},
                      TotalSizeCase{"ExactlyTwo", kHeader + 2 * kRecord, 2},
                      TotalSizeCase{"OneByteIntoTheSecond", kHeader + kRecord + 1, 1},
                      TotalSizeCase{"TheHeaderAlone", kHeader, 0},
                      TotalSizeCase{"BelowTheHeaderTheBufferBounds", kHeader - 1, 3},
                      TotalSizeCase{"ZeroTheBufferBounds", 0, 3}),
    [](const ::testing::TestParamInfo<TotalSizeCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(BusScan, ARouteThatDoesNotFitTheRouteWordIsRefused)
{
    UseBuses(1);
    buses[0].report = BuildReport({{.device = 10}, {.device = 11, .path = 0x2000}});
    Run(KX_ScanBus);
    EXPECT_EQ(KX_PhysicalDeviceCount, 1u);
    EXPECT_EQ(EventCount(KX_EVENT_BUS_REPORT_REFUSED), 1u);
}

TEST_F(BusScan, FailedAnswersLeaveTheBusUnparsed)
{
    UseBuses(2);
    buses[0].report = BuildReport({{.device = 10}});
    buses[0].failReads = KX_STATUS_IO_ERROR;
    buses[1].report = BuildReport({{.device = 20}});
    EXPECT_EQ(Run(KX_ScanBus), KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_PhysicalDeviceCount, 1u);
    EXPECT_EQ(Current()[0]->Id.DeviceHandle.Internal, 20u);
}

// Seeded mutations of a report: whatever the bytes, the scan ends, bounds its lists and
// gives everything back.
TEST_F(BusScan, MutatedReportsNeverLeadTheParseAstray)
{
    std::mt19937 random(17);
    const std::vector<uint8_t> good =
        BuildReport({{.device = 10}, {.device = 11, .path = 3}, {.device = 12}}, 4, 2, 0x10);
    const uint32_t fieldOffsets[] = {24, 36, 40, 64, 68, 72, 76, 512, 512 + 14, 768, 1024};
    for (uint32_t round = 0; round < 300; ++round) {
        UseBuses(1);
        std::vector<uint8_t> report = good;
        const uint32_t edits = 1 + random() % 6;
        for (uint32_t e = 0; e < edits; ++e) {
            uint32_t at = random() % 2 == 0 ? fieldOffsets[random() % std::size(fieldOffsets)]
                                            : static_cast<uint32_t>(random() % report.size());
            at = std::min<uint32_t>(at, static_cast<uint32_t>(report.size()) - 4);
            KX_StoreLe32(report.data() + at, static_cast<uint32_t>(random()));
        }
        buses[0].report = report;
        Run(KX_ScanBus);
        ASSERT_LE(KX_PhysicalDeviceCount, 256u) << round;
        ASSERT_LE(KX_ControllerRecordCount, 67u) << round;
        ASSERT_LE(KX_AuxRecordCount, 12u) << round;
        ExpectClean();
        fx.events.clear();
    }
}

TEST_F(BusScan, StateRefreshReplacesOnlyTheReportedHalfOfTheDiskFlags)
{
    UseBuses(1);
    fx.services.BusValue[0] = 0x40; // known since start-up
    KX_CORE_PHYSICAL_DEVICE* disk = AddRecord(0xD1, 10, 1);
    disk->DiskFlags = 0x0100001F;
    buses[0].report = BuildReport({{.device = 10, .diskFlags = 0x0040FFFF}});
    EXPECT_EQ(Run(KX_UpdatePhysicalDeviceState), KX_STATUS_SUCCESS);
    EXPECT_EQ(disk->DiskFlags, 0x0040001Fu);
    EXPECT_EQ(buses[0].commands, std::vector<uint32_t>{KX_CMD_WRITE_PART_OF_READ});
}

TEST_F(BusScan, OneCommandIsCarriedToTheBusTheRouteWordNames)
{
    UseBuses(2);
    fx.services.BusValue[0] = 0x40;
    fx.services.BusValue[1] = 0x41;
    buses[1].report = BuildReport({{.device = 20}});
    uint8_t command[KX_BUS_READ_COMMAND_BYTES] = {};
    KX_StoreLe32(command, KX_CMD_GET_CONFIG_INFO);
    command[100] = 0x77;
    std::vector<uint8_t> answer(1024, 0xEE);

    KX_IOC* ioc = fx.GetIoc();
    ioc->Route = 2; // the second bus
    ioc->pReadConfigStruct = command;
    ioc->SectorCount = 2;
    ioc->Flags3 = KX_IOC_FLAG3_CORE_MEMORY;
    ioc->Chunk.EntryCount = 1;
    ioc->Chunk.MemoryId = kxtest::kCpuMemoryId;
    ioc->Chunk.Entry[0] = {reinterpret_cast<uint64_t>(answer.data()), 1024};
    EXPECT_EQ(Run(KX_ReadDeviceInfo, ioc), KX_STATUS_SUCCESS);
    ASSERT_EQ(buses[1].lastPacket.size(), KX_BUS_PACKET_BYTES);
    EXPECT_EQ(KX_LoadLe32(buses[1].lastPacket.data()), KX_CMD_WRITE_PART_OF_READ);
    EXPECT_EQ(KX_LoadLe32(buses[1].lastPacket.data() + 4), 0x41u);
    EXPECT_EQ(buses[1].lastPacket[32 + 100], 0x77);
    EXPECT_EQ(std::memcmp(answer.data(), buses[1].report.data(), 512), 0);
    EXPECT_TRUE(buses[0].commands.empty());

    // Write commands: 1 KiB of the packet, or all of a firmware frame.
    std::vector<uint8_t> packet(KX_BUS_PACKET_BYTES, 0x33);
    for (uint32_t code : {30u, KX_CMD_UPDATE_CONTROLLER_FIRMWARE}) {
        KX_StoreLe32(packet.data(), code);
        ioc = fx.GetIoc();
        ioc->Route = 1;
        ioc->pReadConfigStruct = packet.data();
        EXPECT_EQ(Run(KX_DeviceInfoTask, ioc), KX_STATUS_SUCCESS);
        EXPECT_EQ(KX_LoadLe32(buses[0].lastPacket.data() + 4), 0x40u);
        EXPECT_EQ(buses[0].lastPacket[1023], 0x33);
        EXPECT_EQ(buses[0].lastPacket[1024], code == 30 ? 0 : 0x33) << code;
    }

    // A route word naming no bus is refused before anything is sent.
    for (uint16_t route : {0, 3, 7}) {
        ioc = fx.GetIoc();
        ioc->Route = route;
        ioc->pReadConfigStruct = packet.data();
        EXPECT_EQ(Run(KX_DeviceInfoTask, ioc), KX_STATUS_INVALID_PARAMETER) << route;
    }
}

} // namespace
} // namespace discovery
