// Errors the models inject and how the family recovers: medium errors (NCQ error log and plain
// DMA), interface errors, hung commands, removal of a drive and of the whole HBA, hot plug and
// spin-up, SMART, ATAPI sense data, and the faults of the design mended in the family.
#include <gtest/gtest.h>

#include <random>

#include "hw_ahci/ahci_rig.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

using namespace ahci_rig;

namespace {

std::unique_ptr<Rig> OneDisk(sim::SataDiskConfig config = WriteThrough(), uint32_t port = 0)
{
    RigOptions options;
    options.drives[port] = Disk(std::move(config));
    auto rig = std::make_unique<Rig>(options);
    EXPECT_EQ(rig->ctrl()->PortState[port], KX_ICH6_PORT_READY);
    return rig;
}

std::shared_ptr<sim::SataDisk> DiskOf(Rig& rig, uint32_t port)
{
    return std::dynamic_pointer_cast<sim::SataDisk>(rig.hba().Drive(port));
}

// ---------------------------------------------------------------------------------------
// Medium errors: only the request that touched the bad sector fails.

class AhciMediumError : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AhciMediumError, OnlyTheFailingReadFailsAndTheOthersSucceed)
{
    sim::SataDiskConfig config = WriteThrough();
    config.ncq_depth = GetParam();
    config.command_latency = 100'000;
    auto rig = OneDisk(config);
    auto disk = DiskOf(*rig, 0);
    Buffer image(rig->machine(), 16 * 8 * 512);
    Fill(image.data(), image.size(), 3);
    disk->store().Write(0, image.data(), image.size());
    disk->faults().AddMedium({5 * 8 + 3, 1, false, 0});
    Buffer in(rig->machine(), 16 * 8 * 512);
    std::vector<TestIoc*> reads;
    for (uint32_t i = 0; i < 16; i++) {
        reads.push_back(rig->MakeIo(0, false, i * 8, 8, in.data() + i * 8 * 512));
    }
    for (TestIoc* t : reads) {
        rig->Start(t);
    }
    ASSERT_TRUE(rig->RunUntil([&] { return rig->AllDone(reads); }, 10 * kSecond));
    for (uint32_t i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        if (i == 5) {
            EXPECT_EQ(reads[i]->finalStatus, KX_STATUS_MEDIUM_ERROR);
            continue;
        }
        EXPECT_EQ(reads[i]->finalStatus, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(in.data() + i * 8 * 512, image.data() + i * 8 * 512, 8 * 512), 0);
    }
    EXPECT_TRUE(rig->HasEvent(1047));
    EXPECT_EQ(rig->doubleCompletions, 0u);
    EXPECT_EQ(rig->ctrl()->InFlight, 0u);
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_READY);
    // The port still works.
    TestIoc* after = rig->MakeIo(0, false, 0, 8, in.data());
    rig->Start(after);
    ASSERT_TRUE(rig->RunUntil([&] { return after->completions != 0; }));
    EXPECT_EQ(after->finalStatus, KX_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(NcqAndDma, AhciMediumError, ::testing::Values(32u, 0u));

// An interface CRC error is not the medium's: the command is retried and succeeds.
TEST(AhciInterfaceError, CrcErrorIsRetriedAndSucceeds)
{
    for (uint32_t ncq : {32u, 0u}) {
        SCOPED_TRACE(ncq);
        sim::SataDiskConfig config = WriteThrough();
        config.ncq_depth = ncq;
        auto rig = OneDisk(config);
        auto disk = DiskOf(*rig, 0);
        disk->faults().Clear();
        disk->faults().AddCommand({1, sim::FaultAction::kFail, 0x5184, false}); // ICRC | ABRT
        Buffer out(rig->machine(), 4096);
        Fill(out.data(), 4096, 8);
        TestIoc* w = rig->MakeIo(0, true, 77, 8, out.data());
        rig->Start(w);
        ASSERT_TRUE(rig->RunUntil([&] { return w->completions != 0; }));
        EXPECT_EQ(w->finalStatus, KX_STATUS_SUCCESS);
        EXPECT_EQ(w->ioc.BusRetry, 1u);
        std::vector<uint8_t> image = rig->Image(0, 77, 8);
        EXPECT_EQ(std::memcmp(image.data(), out.data(), 4096), 0);
    }
}

// ---------------------------------------------------------------------------------------
// Hung commands: the hang check times them out, resets the port and retries; a command that
// hangs again fails as timed out, never as a medium error, and nothing is lost.

TEST(AhciHang, HungCommandIsTimedOutResetAndRetried)
{
    auto rig = OneDisk();
    auto disk = DiskOf(*rig, 0);
    Buffer in(rig->machine(), 8 * 4096);
    disk->faults().Clear();
    disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
    std::vector<TestIoc*> reads;
    for (uint32_t i = 0; i < 4; i++) {
        reads.push_back(rig->MakeIo(0, false, i * 8, 8, in.data() + i * 4096));
        rig->Start(reads.back());
    }
    ASSERT_TRUE(rig->RunUntil([&] { return rig->AllDone(reads); }, 60 * kSecond));
    for (TestIoc* t : reads) {
        EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
    }
    EXPECT_TRUE(rig->HasEvent(1040));
    EXPECT_EQ(rig->doubleCompletions, 0u);
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_READY);
}

TEST(AhciHang, CommandThatHangsAgainFailsAsTimedOutNotAsMediumError)
{
    auto rig = OneDisk();
    auto disk = DiskOf(*rig, 0);
    Buffer in(rig->machine(), 4096);
    disk->faults().Clear();
    disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
    disk->faults().AddCommand({2, sim::FaultAction::kHang, 0, false});
    TestIoc* r = rig->MakeIo(0, false, 8, 8, in.data());
    rig->Start(r);
    ASSERT_TRUE(rig->RunUntil([&] { return r->completions != 0; }, 120 * kSecond));
    EXPECT_EQ(r->finalStatus, KX_STATUS_TIMEOUT);
    EXPECT_EQ(rig->doubleCompletions, 0u);
    EXPECT_EQ(rig->ctrl()->InFlight, 0u);
    // The port came back from its resets.
    TestIoc* after = rig->MakeIo(0, false, 0, 8, in.data());
    rig->Start(after);
    ASSERT_TRUE(rig->RunUntil([&] { return after->completions != 0; }));
    EXPECT_EQ(after->finalStatus, KX_STATUS_SUCCESS);
}

// A drive that stops answering altogether: every request ends, none is lost.
TEST(AhciHang, DriveThatStopsAnsweringEndsEveryRequest)
{
    auto rig = OneDisk();
    Buffer in(rig->machine(), 6 * 4096);
    DiskOf(*rig, 0)->SetResponding(false);
    std::vector<TestIoc*> reads;
    for (uint32_t i = 0; i < 6; i++) {
        reads.push_back(rig->MakeIo(0, i % 2 == 0, i * 8, 8, in.data() + i * 4096));
        rig->Start(reads.back());
    }
    ASSERT_TRUE(rig->RunUntil([&] { return rig->AllDone(reads); }, 600 * kSecond));
    for (TestIoc* t : reads) {
        EXPECT_NE(t->finalStatus, KX_STATUS_SUCCESS);
        EXPECT_NE(t->finalStatus, KX_STATUS_MEDIUM_ERROR);
    }
    EXPECT_EQ(rig->doubleCompletions, 0u);
    EXPECT_EQ(rig->ctrl()->InFlight, 0u);
    rig->RunFor(5 * kSecond);
}

// ---------------------------------------------------------------------------------------
// Removal

TEST(AhciRemoval, DriveRemovedUnderIoFailsEveryRequestOnceAndEmptiesThePort)
{
    sim::SataDiskConfig config = WriteThrough();
    config.command_latency = 5 * kMs;
    auto rig = OneDisk(config);
    Buffer in(rig->machine(), 20 * 4096);
    std::vector<TestIoc*> reads;
    for (uint32_t i = 0; i < 20; i++) {
        reads.push_back(rig->MakeIo(0, false, i * 8, 8, in.data() + i * 4096));
        rig->Start(reads.back());
    }
    rig->RunFor(1 * kMs);
    rig->hba().RemoveDrive(0);
    ASSERT_TRUE(rig->RunUntil([&] { return rig->AllDone(reads); }, 5 * kSecond));
    for (TestIoc* t : reads) {
        EXPECT_EQ(t->finalStatus, KX_STATUS_IO_ERROR);
    }
    EXPECT_TRUE(rig->HasEvent(1043));
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_EMPTY);
    EXPECT_EQ(rig->common().Drives[0].Present, 0u);
    ASSERT_TRUE(rig->RunUntil([&] { return !rig->rescans.empty(); }, 3 * kSecond));
    EXPECT_EQ(rig->ctrl()->InFlight, 0u);
    EXPECT_EQ(rig->doubleCompletions, 0u);
    // The port keeps its interrupts so that a new drive is seen.
    EXPECT_EQ(rig->PortRegister(0, KX_AHCI_PxIE), KX_AHCI_PORT_INTERRUPTS);
    // A request for the empty port is refused at once.
    TestIoc* late = rig->MakeIo(0, false, 0, 8, in.data());
    rig->Start(late);
    EXPECT_EQ(late->finalStatus, KX_STATUS_IO_ERROR);
}

TEST(AhciRemoval, HbaThatLeavesTheBusFailsRequestsWithoutHanging)
{
    sim::SataDiskConfig config = WriteThrough();
    config.command_latency = 5 * kMs;
    auto rig = OneDisk(config);
    Buffer in(rig->machine(), 4 * 4096);
    std::vector<TestIoc*> reads;
    for (uint32_t i = 0; i < 4; i++) {
        reads.push_back(rig->MakeIo(0, false, i * 8, 8, in.data() + i * 4096));
        rig->Start(reads.back());
    }
    rig->hba().SurpriseRemoval();
    ASSERT_TRUE(rig->RunUntil([&] { return rig->AllDone(reads); }, 60 * kSecond));
    for (TestIoc* t : reads) {
        EXPECT_NE(t->finalStatus, KX_STATUS_SUCCESS);
    }
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_EMPTY);
    EXPECT_EQ(rig->doubleCompletions, 0u);
    rig->RunFor(2 * kSecond); // the timer keeps running over all-ones registers
}

// ---------------------------------------------------------------------------------------
// Hot plug and spin-up

TEST(AhciHotPlug, DriveInsertedOnAnEmptyPortSpinsUpAndBecomesReady)
{
    RigOptions options;
    options.hba.ports = 2;
    options.drives[0] = Disk();
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[1], KX_ICH6_PORT_EMPTY);
    KX_UnitsValid = 1;
    alignas(8) static uint8_t fakeAdapter[64];
    KX_GlobalDeviceExtension = reinterpret_cast<KX_DEVICE_EXTENSION*>(fakeAdapter);
    sim::SataDiskConfig config = WriteThrough();
    config.ready_delay = 3 * kSecond; // spinning up
    config.serial = "KXSHOTPLUG0000001";
    rig.hba().InsertDrive(1, Disk(config));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.HasEvent(1057); }, 2 * kSecond));
    ASSERT_TRUE(
        rig.RunUntil([&] { return rig.ctrl()->PortState[1] == KX_ICH6_PORT_READY; }, 40 * kSecond));
    EXPECT_TRUE(rig.HasEvent(1042));
    // The host was held off while the drive joined.
    EXPECT_EQ(rig.pauses, 1u);
    KX_UnitsValid = 0;
    KX_GlobalDeviceExtension = nullptr;
    const sim::Nanoseconds ready = rig.platform().Now();
    // The rescan is queued once the drive has had 1.5 s to settle.
    ASSERT_TRUE(rig.RunUntil([&] { return !rig.rescans.empty(); }, 3 * kSecond));
    EXPECT_GE(rig.rescans[0] - ready, 1400 * kMs);
    EXPECT_EQ(KX_HotPlugArrivalPending, 0u);
    Buffer out(rig.machine(), 4096);
    Fill(out.data(), 4096, 1);
    TestIoc* w = rig.MakeIo(1, true, 9, 8, out.data());
    rig.Start(w);
    ASSERT_TRUE(rig.RunUntil([&] { return w->completions != 0; }));
    EXPECT_EQ(w->finalStatus, KX_STATUS_SUCCESS);
    std::vector<uint8_t> image = rig.Image(1, 9, 8);
    EXPECT_EQ(std::memcmp(image.data(), out.data(), 4096), 0);
}

// ---------------------------------------------------------------------------------------
// SMART

TEST(AhciSmart, ThresholdExceededAtIdentificationIsReported)
{
    RigOptions options;
    auto disk = Disk();
    disk->SetSmartAttribute(5, 5, 900); // reallocated sectors below the threshold of 10
    options.drives[0] = disk;
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
    EXPECT_NE(rig.ctrl()->Device[0].SmartFlags & KX_ICH6_SMART_EXCEEDED, 0u);
    EXPECT_TRUE(rig.HasEvent(1061));
    EXPECT_EQ(rig.common().Drives[0].NeedsAttention, 1u);
}

TEST(AhciSmart, PollFindsAThresholdExceededLaterAndReportsItOnce)
{
    auto rig = OneDisk();
    const uint32_t flags = rig->ctrl()->Device[0].SmartFlags;
    ASSERT_NE(flags & KX_ICH6_SMART_DATA_READ, 0u);
    ASSERT_NE(flags & KX_ICH6_SMART_LOG_DIR, 0u);
    EXPECT_EQ(flags & KX_ICH6_SMART_EXCEEDED, 0u);
    rig->Locked([&] {
        EXPECT_EQ(KX_HW_ICH6_AtaCommand(rig->ctrl(), rig->port(0), 0x401B, 0, 0, 0, 0), 1u);
    });
    const uint32_t interval = KX_SmartPollInterval;
    KX_SmartPollInterval = 2;
    rig->RunFor(5 * kSecond);
    EXPECT_EQ(rig->attentionReports, 0u);
    DiskOf(*rig, 0)->SetSmartAttribute(5, 3, 1000);
    rig->RunFor(6 * kSecond);
    EXPECT_EQ(rig->attentionReports, 1u);
    EXPECT_NE(rig->ctrl()->Device[0].SmartFlags & KX_ICH6_SMART_EXCEEDED, 0u);
    KX_SmartPollInterval = 0; // switched off: no poll at all
    DiskOf(*rig, 0)->SetSmartAttribute(5, 100, 0);
    rig->RunFor(6 * kSecond);
    EXPECT_NE(rig->ctrl()->Device[0].SmartFlags & KX_ICH6_SMART_EXCEEDED, 0u);
    KX_SmartPollInterval = interval;
}

// ---------------------------------------------------------------------------------------
// ATAPI

struct Packet {
    TestIoc* t;
    uint8_t cdb[16];
    uint8_t sense[18];
};

Packet* MakePacket(Rig& rig, std::vector<std::unique_ptr<Packet>>& keep, uint32_t port,
                   std::initializer_list<uint8_t> cdb, uint8_t* data, uint32_t bytes, bool read)
{
    keep.push_back(std::make_unique<Packet>());
    Packet* p = keep.back().get();
    std::memset(p->cdb, 0, sizeof(p->cdb));
    std::memset(p->sense, 0xEE, sizeof(p->sense));
    std::copy(cdb.begin(), cdb.end(), p->cdb);
    p->t = rig.MakeIo(port, false, 0, 0, nullptr);
    KX_IOC& ioc = p->t->ioc;
    ioc.Flags = KX_IOC_FLAG_PASS_THROUGH | (read ? KX_IOC_FLAG_READ : 0);
    ioc.SectorCount = bytes;
    ioc.pRawCommand = p->cdb;
    ioc.RawCommandWord = static_cast<uint32_t>(cdb.size());
    ioc.pRawResult = p->sense;
    ioc.RawResultLength = sizeof(p->sense);
    if (bytes != 0) {
        ioc.Chunk.EntryCount = 1;
        ioc.Chunk.Entry[0].Address = reinterpret_cast<uint64_t>(data);
        ioc.Chunk.Entry[0].Length = bytes;
    }
    return p;
}

TEST(AhciAtapi, CheckConditionReturnsSenseDataAndReadsReturnTheMedium)
{
    RigOptions options;
    auto medium = std::make_shared<sim::MemoryStore>(2048 * 64);
    std::vector<uint8_t> disc(2048 * 64);
    Fill(disc.data(), disc.size(), 11);
    medium->Write(0, disc.data(), disc.size());
    options.drives[1] = std::make_shared<sim::AtapiDrive>(sim::AtapiDriveConfig{}, medium);
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[1], KX_ICH6_PORT_READY);
    std::vector<std::unique_ptr<Packet>> keep;
    // The first command after power-on meets the unit attention.
    Packet* tur = MakePacket(rig, keep, 1, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, false);
    rig.Start(tur->t);
    ASSERT_TRUE(rig.RunUntil([&] { return tur->t->completions != 0; }));
    EXPECT_EQ(tur->t->finalStatus, KX_STATUS_IO_ERROR);
    EXPECT_NE(tur->t->ioc.Flags & KX_IOC_FLAG_SENSE_VALID, 0u);
    EXPECT_EQ(tur->t->ioc.RawResultLength, 18u);
    EXPECT_EQ(tur->sense[0] & 0x7F, 0x70);
    EXPECT_EQ(tur->sense[2] & 0x0F, 0x06); // UNIT ATTENTION
    // READ(10) of blocks 3 and 4.
    Buffer data(rig.machine(), 4096);
    Packet* read =
        MakePacket(rig, keep, 1, {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, data.data(), 4096, true);
    rig.Start(read->t);
    ASSERT_TRUE(rig.RunUntil([&] { return read->t->completions != 0; }));
    EXPECT_EQ(read->t->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(data.data(), disc.data() + 3 * 2048, 4096), 0);
    // A read past the end of the disc: CHECK CONDITION with ILLEGAL REQUEST sense.
    Packet* bad =
        MakePacket(rig, keep, 1, {0x28, 0, 0, 0, 1, 0, 0, 0, 1, 0}, data.data(), 2048, true);
    rig.Start(bad->t);
    ASSERT_TRUE(rig.RunUntil([&] { return bad->t->completions != 0; }));
    EXPECT_EQ(bad->t->finalStatus, KX_STATUS_MEDIUM_ERROR);
    EXPECT_EQ(bad->sense[2] & 0x0F, 0x05);
    EXPECT_EQ(rig.doubleCompletions, 0u);
    EXPECT_EQ(rig.ctrl()->InFlight, 0u);
}

// A packet command that never ends is timed out and reported as such, not as a success.
TEST(AhciAtapi, HungPacketCommandEndsAsTimedOut)
{
    RigOptions options;
    auto drive = std::make_shared<sim::AtapiDrive>(sim::AtapiDriveConfig{},
                                                   std::make_shared<sim::MemoryStore>(2048 * 64));
    options.drives[0] = drive;
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
    std::vector<std::unique_ptr<Packet>> keep;
    Buffer data(rig.machine(), 4096);
    drive->faults().Clear();
    drive->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
    Packet* read =
        MakePacket(rig, keep, 0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, data.data(), 2048, true);
    rig.Start(read->t);
    ASSERT_TRUE(rig.RunUntil([&] { return read->t->completions != 0; }, 60 * kSecond));
    EXPECT_EQ(read->t->finalStatus, KX_STATUS_TIMEOUT);
    EXPECT_TRUE(rig.HasEvent(1040));
    EXPECT_EQ(rig.ctrl()->InFlight, 0u);
    EXPECT_EQ(rig.doubleCompletions, 0u);
    // The drive answers again after the reset (its unit attention first).
    Packet* again =
        MakePacket(rig, keep, 0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, data.data(), 2048, true);
    rig.Start(again->t);
    ASSERT_TRUE(rig.RunUntil([&] { return again->t->completions != 0; }));
    EXPECT_NE(again->t->finalStatus, KX_STATUS_BUSY);
}

// When the hard reset of the hang check cannot bring the link back (the port is then given
// up, and its commands with it), the hung packet command still ends once, as failed, and the
// port is empty.
TEST(AhciAtapi, HungPacketCommandOnAPortThatStaysDownEndsOnce)
{
    RigOptions options;
    auto drive = std::make_shared<sim::AtapiDrive>(sim::AtapiDriveConfig{},
                                                   std::make_shared<sim::MemoryStore>(2048 * 64));
    options.drives[0] = drive;
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
    std::vector<std::unique_ptr<Packet>> keep;
    Buffer data(rig.machine(), 4096);
    drive->faults().Clear();
    drive->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
    rig.hba().SetHang(sim::AhciHang::kComreset, 0, true);
    Packet* read =
        MakePacket(rig, keep, 0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, data.data(), 2048, true);
    rig.Start(read->t);
    ASSERT_TRUE(rig.RunUntil([&] { return read->t->completions != 0; }, 60 * kSecond));
    rig.RunFor(2 * kSecond);
    EXPECT_EQ(read->t->completions, 1u);
    EXPECT_NE(read->t->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_TRUE(rig.HasEvent(1040));
    EXPECT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_EMPTY);
    EXPECT_EQ(rig.ctrl()->InFlight, 0u);
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

// ---------------------------------------------------------------------------------------
// Faults of the design, mended

TEST(AhciMended, RequestInTheOtherSectorSizeIsRefusedAndTouchesNothing)
{
    sim::SataDiskConfig config = WriteThrough();
    config.logical_sector_size = 4096;
    auto rig = OneDisk(config);
    Buffer out(rig->machine(), 8 * 512);
    Fill(out.data(), out.size(), 4);
    TestIoc* w = rig->MakeIo(0, true, 16, 8, out.data());
    w->ioc.Flags &= ~KX_IOC_FLAG_4K; // counted in 512-byte sectors
    rig->Start(w);
    EXPECT_EQ(w->finalStatus, KX_STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> image = rig->Image(0, 16, 8);
    EXPECT_EQ(std::count(image.begin(), image.end(), 0), static_cast<long>(image.size()));
}

TEST(AhciMended, TwentyEightBitDriveTakesAtMost256SectorsAndTheRestIsRefused)
{
    auto rig = OneDisk();
    rig->ctrl()->Device[0].FeatureFlags &= ~(KX_ICH6_FEAT_48BIT | KX_ICH6_FEAT_NCQ);
    Buffer out(rig->machine(), 440 * 512);
    Fill(out.data(), out.size(), 5);
    TestIoc* big = rig->MakeIo(0, true, 100, 440, out.data(), 16384);
    rig->Start(big);
    EXPECT_EQ(big->finalStatus, KX_STATUS_TRANSFER_TOO_LARGE);
    TestIoc* w = rig->MakeIo(0, true, 100, 256, out.data(), 16384);
    rig->Start(w);
    ASSERT_TRUE(rig->RunUntil([&] { return w->completions != 0; }));
    EXPECT_EQ(w->finalStatus, KX_STATUS_SUCCESS);
    std::vector<uint8_t> image = rig->Image(0, 100, 256);
    EXPECT_EQ(std::memcmp(image.data(), out.data(), image.size()), 0);
}

TEST(AhciMended, OrderedRequestFailingAtStartReleasesTheOrderedCount)
{
    auto rig = OneDisk();
    Buffer data(rig->machine(), 57 * 4096);
    // An UNMAP whose list is too fragmented for a command table.
    TestIoc* unmap = rig->MakeIo(0, true, 0, 57 * 8, data.data());
    unmap->ioc.Flags = KX_IOC_FLAG_UNMAP;
    unmap->ioc.SectorCount = 57 * 8;
    rig->Start(unmap);
    ASSERT_TRUE(rig->RunUntil([&] { return unmap->completions != 0; }));
    EXPECT_EQ(unmap->finalStatus, KX_STATUS_IO_ERROR);
    EXPECT_EQ(rig->port(0)->OrderedCount, 0u);
    EXPECT_EQ(rig->port(0)->OrderedActive, 0u);
    TestIoc* read = rig->MakeIo(0, false, 0, 8, data.data());
    rig->Start(read);
    ASSERT_TRUE(rig->RunUntil([&] { return read->completions != 0; }));
    EXPECT_EQ(read->finalStatus, KX_STATUS_SUCCESS);
}

// A drive whose Set Device Bits FIS clears a failed queued read's PxSACT bit as well: the bit
// alone does not end the read as a success with nothing moved. It fails as a medium error and
// the reads beside it return their data, also when the drive refuses the NCQ error log (the
// port is then reset before the retries).
TEST(AhciMended, FailedQueuedReadWhosePxSactBitClearsStillFails)
{
    struct Case {
        uint32_t reads;
        bool logRefused;
    };
    for (const Case& c : {Case{1, false}, Case{1, true}, Case{16, false}, Case{16, true}}) {
        SCOPED_TRACE(testing::Message() << c.reads << " reads, log refused " << c.logRefused);
        sim::SataDiskConfig config = WriteThrough();
        config.command_latency = 100'000;
        RigOptions options;
        options.drives[0] = Disk(config);
        options.hba.port[0].error_clears_sactive = true;
        Rig rig(options);
        ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
        auto disk = DiskOf(rig, 0);
        Buffer image(rig.machine(), c.reads * 8 * 512);
        Fill(image.data(), image.size(), 9);
        disk->store().Write(0, image.data(), image.size());
        const uint32_t bad = c.reads / 3;
        disk->faults().AddMedium({bad * 8 + 5, 1, false, 0});
        if (c.logRefused) {
            // Every read reaches the drive before the first fails; READ LOG EXT comes next.
            disk->faults().AddCommand(
                {disk->faults().Seen() + c.reads + 1, sim::FaultAction::kFail, 0, false});
        }
        Buffer in(rig.machine(), c.reads * 8 * 512);
        std::vector<TestIoc*> reads;
        for (uint32_t i = 0; i < c.reads; i++) {
            reads.push_back(rig.MakeIo(0, false, i * 8, 8, in.data() + i * 8 * 512));
        }
        for (TestIoc* t : reads) {
            rig.Start(t);
        }
        ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(reads); }, 10 * kSecond));
        for (uint32_t i = 0; i < c.reads; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reads[i]->completions, 1u);
            if (i == bad) {
                EXPECT_EQ(reads[i]->finalStatus, KX_STATUS_MEDIUM_ERROR);
                continue;
            }
            EXPECT_EQ(reads[i]->finalStatus, KX_STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(in.data() + i * 8 * 512, image.data() + i * 8 * 512, 8 * 512), 0);
        }
        EXPECT_EQ(rig.doubleCompletions, 0u);
        EXPECT_EQ(rig.ctrl()->InFlight, 0u);
        EXPECT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
    }
}

// Reads queued beside one whose sector never reads are not charged for its failures. With the
// NCQ error log the failing read is named; without it (an emulator's drive) nothing names it, so
// every read of that round is charged once and they are sent again one at a time, each failure
// then being the one command on the port. Either way only the bad read fails, after a bounded
// number of tries, and the others return their data: before, every read caught in four rounds
// beside it ended as a medium error.
TEST(AhciMended, ReadsQueuedBesideOneThatKeepsFailingAreNotChargedForIt)
{
    struct Case {
        bool log;
        bool clearsSactive;
        uint16_t error; // the medium fault's error register (0: UNC; 0x04: ABRT)
    };
    const Case cases[] = {
        {true, false, 0},    {true, true, 0},      {false, false, 0},  {false, true, 0},
        {false, true, 0x04}, {false, false, 0x04}, {true, true, 0x04},
    };
    constexpr uint32_t kReads = 12;
    constexpr uint32_t kBad = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "log " << c.log << ", clears PxSACT " << c.clearsSactive
                                        << ", error " << c.error);
        sim::SataDiskConfig config = WriteThrough();
        config.command_latency = 100'000;
        config.ncq_error_log = c.log;
        RigOptions options;
        options.drives[0] = Disk(config);
        options.hba.port[0].error_clears_sactive = c.clearsSactive;
        Rig rig(options);
        ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
        auto disk = DiskOf(rig, 0);
        Buffer image(rig.machine(), kReads * 8 * 512);
        Fill(image.data(), image.size(), 21);
        disk->store().Write(0, image.data(), image.size());
        disk->faults().AddMedium({kBad * 8 + 2, 1, false, c.error});
        Buffer in(rig.machine(), kReads * 8 * 512);
        std::vector<TestIoc*> reads;
        for (uint32_t i = 0; i < kReads; i++) {
            reads.push_back(rig.MakeIo(0, false, i * 8, 8, in.data() + i * 8 * 512));
        }
        const uint64_t seenBefore = disk->faults().Seen();
        for (TestIoc* t : reads) {
            rig.Start(t);
        }
        ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(reads); }, 30 * kSecond));
        for (uint32_t i = 0; i < kReads; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reads[i]->completions, 1u);
            if (i == kBad) {
                EXPECT_EQ(reads[i]->finalStatus, KX_STATUS_MEDIUM_ERROR);
                continue;
            }
            EXPECT_EQ(reads[i]->finalStatus, KX_STATUS_SUCCESS);
            EXPECT_LE(reads[i]->ioc.BusRetry, c.log ? 0u : 1u) << "charged for its neighbour";
            EXPECT_EQ(std::memcmp(in.data() + i * 8 * 512, image.data() + i * 8 * 512, 8 * 512), 0);
        }
        // Each round sends the bad read and at most every read again, and reads the log.
        EXPECT_LE(disk->faults().Seen() - seenBefore, 5u * (kReads + 1));
        EXPECT_EQ(rig.doubleCompletions, 0u);
        EXPECT_EQ(rig.ctrl()->InFlight, 0u);
        EXPECT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
        // The port queues again once the bad read is done.
        std::vector<TestIoc*> after;
        for (uint32_t i = 0; i < 4; i++) {
            after.push_back(rig.MakeIo(0, false, (kBad + 1 + i) * 8, 8, in.data() + i * 8 * 512));
        }
        rig.maxPortInFlight = 0;
        for (TestIoc* t : after) {
            rig.Start(t);
        }
        ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(after); }));
        for (TestIoc* t : after) {
            EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
        }
        EXPECT_GT(rig.maxPortInFlight, 1u);
    }
}

// After a queued read fails and nothing names it, every read of the round is sent again to run
// alone. Whatever route such a read leaves the port by, the port counts it out once: while one
// runs nothing runs beside it, and once they are gone the port queues again. Before, a retry
// the common layer refused on its way back (an injected error, a drive set offline) kept the
// port one command at a time for good, and an identify that forgot the count let the retries
// it started again run side by side.
enum class AloneRoute { kEnds, kRefused, kTimedOut, kResetRequeues, kAborted, kRemoved };

TEST(AhciMended, ReadsRetriedAloneLeaveThePortQueuingAgainByEveryRoute)
{
    struct Case {
        AloneRoute route;
        const char* name;
    };
    const Case cases[] = {
        {AloneRoute::kEnds, "completed, the bad one with its error"},
        {AloneRoute::kRefused, "refused on the way back to the port"},
        {AloneRoute::kTimedOut, "timed out and retried"},
        {AloneRoute::kResetRequeues, "started again by a reconnect"},
        {AloneRoute::kAborted, "flushed by a controller abort"},
        {AloneRoute::kRemoved, "failed back on removal"},
    };
    constexpr uint32_t kReads = 12;
    constexpr uint32_t kBad = 4;
    constexpr uint32_t kBytes = 8 * 512;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SataDiskConfig config = WriteThrough();
        config.command_latency = 100'000;
        config.ncq_error_log = false;
        RigOptions options;
        options.drives[0] = Disk(config);
        Rig rig(options);
        ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
        auto disk = DiskOf(rig, 0);
        Buffer image(rig.machine(), kReads * kBytes);
        Fill(image.data(), image.size(), 33);
        disk->store().Write(0, image.data(), image.size());
        disk->faults().AddMedium({kBad * 8 + 2, 1, false, 0});
        Buffer in(rig.machine(), kReads * kBytes);
        std::vector<TestIoc*> reads;
        for (uint32_t i = 0; i < kReads; i++) {
            reads.push_back(rig.MakeIo(0, false, i * 8, 8, in.data() + i * kBytes));
        }
        const KX_IOC* refused = nullptr;
        if (c.route == AloneRoute::kRefused) {
            rig.refuseRestart = [&](const KX_IOC* ioc) {
                if (refused == nullptr && (ioc->Flags & KX_ICH6_IOC_ALONE) != 0 &&
                    ioc != &reads[kBad]->ioc) {
                    refused = ioc;
                    return true;
                }
                return false;
            };
        }
        rig.Start(reads);
        // The unnamed failure marks the round's reads to run alone; several still wait.
        auto marked = [&] {
            uint32_t n = 0;
            for (TestIoc* t : reads) {
                n += t->completions == 0 && (t->ioc.Flags & KX_ICH6_IOC_ALONE) != 0;
            }
            return n;
        };
        ASSERT_TRUE(rig.RunUntil([&] { return marked() >= 3; }, 10 * kSecond));
        std::vector<bool> doneBefore;
        for (TestIoc* t : reads) {
            doneBefore.push_back(t->completions != 0);
        }
        switch (c.route) {
        case AloneRoute::kTimedOut:
            disk->faults().AddCommand(
                {disk->faults().Seen() + 1, sim::FaultAction::kHang, 0, false});
            break;
        case AloneRoute::kResetRequeues:
            // The timer's reconnect resets the port, identifies the drive and starts again
            // what the port held.
            rig.Locked([&] { rig.ctrl()->PortState[0] = KX_ICH6_PORT_RECONNECT; });
            break;
        case AloneRoute::kAborted:
            rig.Locked([&] { KX_HW_ICH6_AbortAll(rig.ctrl(), KX_STATUS_IO_ERROR); });
            break;
        case AloneRoute::kRemoved:
            rig.hba().RemoveDrive(0);
            break;
        default:
            break;
        }
        ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(reads); }, 120 * kSecond));
        const bool lost = c.route == AloneRoute::kAborted || c.route == AloneRoute::kRemoved;
        uint32_t timedOut = 0;
        for (uint32_t i = 0; i < kReads; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reads[i]->completions, 1u);
            uint32_t expected = i == kBad ? KX_STATUS_MEDIUM_ERROR : KX_STATUS_SUCCESS;
            if ((lost && !doneBefore[i]) || &reads[i]->ioc == refused) {
                expected = KX_STATUS_IO_ERROR;
            }
            // A read charged in the unnamed round that then hangs has had its retries.
            if (c.route == AloneRoute::kTimedOut && reads[i]->finalStatus == KX_STATUS_TIMEOUT &&
                timedOut++ == 0) {
                expected = KX_STATUS_TIMEOUT;
            }
            EXPECT_EQ(reads[i]->finalStatus, expected);
            if (expected == KX_STATUS_SUCCESS) {
                EXPECT_EQ(std::memcmp(in.data() + i * kBytes, image.data() + i * kBytes, kBytes),
                          0);
            }
        }
        if (c.route == AloneRoute::kRefused) {
            EXPECT_NE(refused, nullptr);
        }
        EXPECT_EQ(rig.aloneBreaches, 0u);
        EXPECT_EQ(rig.aloneMiscounts, 0u);
        EXPECT_EQ(rig.doubleCompletions, 0u);
        EXPECT_EQ(rig.ctrl()->InFlight, 0u);
        EXPECT_EQ(static_cast<uint32_t>(rig.port(0)->AloneCount), 0u);
        if (c.route == AloneRoute::kRemoved) {
            continue; // nothing left to queue to
        }
        // A fresh queued load is issued together again.
        rig.refuseRestart = nullptr;
        std::vector<TestIoc*> after;
        for (uint32_t i = 0; i < 6; i++) {
            after.push_back(rig.MakeIo(0, false, (kBad + 1 + i) * 8, 8, in.data() + i * kBytes));
        }
        rig.maxPortInFlight = 0;
        rig.Start(after);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(after); }));
        for (uint32_t i = 0; i < after.size(); i++) {
            EXPECT_EQ(after[i]->finalStatus, KX_STATUS_SUCCESS);
            EXPECT_EQ(
                std::memcmp(in.data() + i * kBytes, image.data() + (kBad + 1 + i) * kBytes, kBytes),
                0);
        }
        EXPECT_GT(rig.maxPortInFlight, 1u);
    }
}

// PxSACT clear for a queued command that PxCI still shows (a stale Set Device Bits FIS, or an
// HBA that lost the bit) does not end it: the device never took it. It ends once, with its data.
TEST(AhciMended, QueuedCommandStillInPxCiIsNotFinishedByPxSact)
{
    auto rig = OneDisk();
    auto disk = DiskOf(*rig, 0);
    Buffer image(rig->machine(), 4096);
    Fill(image.data(), image.size(), 12);
    disk->store().Write(0, image.data(), image.size());
    disk->faults().Clear();
    disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
    Buffer in(rig->machine(), 4096);
    TestIoc* r = rig->MakeIo(0, false, 0, 8, in.data());
    rig->Start(r);
    rig->RunFor(1 * kMs);
    const uint32_t issued = rig->port(0)->Issued;
    ASSERT_NE(issued, 0u);
    rig->Locked([&] { KX_HW_ICH6_CompleteDone(rig->ctrl(), rig->port(0), issued, 0); });
    rig->RunFor(1 * kMs);
    EXPECT_EQ(r->completions, 0u);
    EXPECT_EQ(rig->port(0)->Issued, issued);
    // The hang check ends the hung command and sends it again.
    ASSERT_TRUE(rig->RunUntil([&] { return r->completions != 0; }, 60 * kSecond));
    EXPECT_EQ(r->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(in.data(), image.data(), 4096), 0);
    EXPECT_EQ(rig->doubleCompletions, 0u);
}

TEST(AhciMended, AtaCommandLeavesThePortStateAlone)
{
    RigOptions options;
    options.hba.ports = 2;
    options.drives[0] = Disk();
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[1], KX_ICH6_PORT_EMPTY);
    rig.Locked([&] { KX_HW_ICH6_AtaCommand(rig.ctrl(), rig.port(1), 0x4000, 0, 0, 0, 0); });
    EXPECT_EQ(rig.ctrl()->PortState[1], KX_ICH6_PORT_EMPTY);
    uint32_t result = 0;
    rig.Locked(
        [&] { result = KX_HW_ICH6_AtaCommand(rig.ctrl(), rig.port(0), 0x4000, 0, 0, 0, 0); });
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(DiskOf(rig, 0)->WriteCacheEnabled());
    EXPECT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
}

TEST(AhciMended, LogTheDriveRefusesNeedsNoReset)
{
    auto rig = OneDisk();
    uint32_t ok = 1;
    const uint64_t before = rig->platform().Now();
    rig->Locked([&] { ok = KX_HW_ICH6_ReadLogExt(rig->ctrl(), 0, 0xEE); });
    const uint64_t took = rig->platform().Now() - before;
    EXPECT_EQ(ok, 0u);
    // A COMRESET alone holds the line for 3 ms; the refusal came back well before.
    EXPECT_LT(took, 1 * kMs);
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_READY);
}

TEST(AhciMended, PolledCommandThatTimesOutIsStoppedBeforeTheSlotIsUsedAgain)
{
    auto rig = OneDisk();
    auto disk = DiskOf(*rig, 0);
    disk->faults().Clear();
    disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
    uint32_t result = 1;
    rig->Locked(
        [&] { result = KX_HW_ICH6_AtaCommand(rig->ctrl(), rig->port(0), 0x4000, 0, 0, 0, 0); });
    EXPECT_EQ(result, 0u);
    // The reserved slot is not left issued on the HBA.
    EXPECT_EQ(rig->PortRegister(0, KX_AHCI_PxCI), 0u);
    rig->Locked(
        [&] { result = KX_HW_ICH6_AtaCommand(rig->ctrl(), rig->port(0), 0x4000, 0, 0, 0, 0); });
    EXPECT_EQ(result, 1u);
    Buffer in(rig->machine(), 4096);
    TestIoc* r = rig->MakeIo(0, false, 0, 8, in.data());
    rig->Start(r);
    ASSERT_TRUE(rig->RunUntil([&] { return r->completions != 0; }));
    EXPECT_EQ(r->finalStatus, KX_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// IDENTIFY data is the drive's: a bad integrity word or an absurd size is refused.

TEST(AhciIdentifyData, IntegrityWordAndSizesAreChecked)
{
    auto disk = Disk();
    std::array<uint16_t, 256> good = disk->Identify();
    ASSERT_EQ(good[255] & 0xFF, 0xA5);
    EXPECT_TRUE(KX_HW_ICH6_IdentifyDataValid(good.data(), false));

    struct Case {
        const char* what;
        std::function<void(std::array<uint16_t, 256>&)> change;
        bool valid;
    };
    auto reseal = [](std::array<uint16_t, 256>& w) {
        w[255] = 0x00A5;
        uint8_t sum = 0;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(w.data());
        for (int i = 0; i < 511; i++) {
            sum = static_cast<uint8_t>(sum + b[i]);
        }
        w[255] = static_cast<uint16_t>(0x00A5 | static_cast<uint8_t>(-sum) << 8);
    };
    const Case cases[] = {
        {"bad checksum", [](auto& w) { w[100] ^= 1; }, false},
        {"zero capacity",
         [&](auto& w) {
             w[100] = w[101] = w[102] = w[103] = 0;
             reseal(w);
         },
         false},
        {"capacity beyond 48 bits",
         [&](auto& w) {
             w[103] = 1;
             reseal(w);
         },
         false},
        {"no integrity word", [](auto& w) { w[255] = 0; }, true},
        {"resealed change",
         [&](auto& w) {
             w[27] ^= 0x2020;
             reseal(w);
         },
         true},
    };
    for (const Case& c : cases) {
        std::array<uint16_t, 256> w = good;
        c.change(w);
        EXPECT_EQ(KX_HW_ICH6_IdentifyDataValid(w.data(), false), c.valid) << c.what;
    }

    // Seeded mutations: any change to a sealed block is caught by the checksum.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; round++) {
        std::array<uint16_t, 256> w = good;
        uint8_t* b = reinterpret_cast<uint8_t*>(w.data());
        const uint32_t at = random() % 510; // the signature byte stays
        const uint8_t flip = static_cast<uint8_t>(1 + random() % 255);
        b[at] ^= flip;
        EXPECT_FALSE(KX_HW_ICH6_IdentifyDataValid(w.data(), false)) << at;
    }
}

} // namespace

namespace {

// The pool never holds more slots than the HBA has.
TEST(AhciSlots, PoolFollowsTheCommandSlotsTheHbaHas)
{
    RigOptions options;
    options.hba.command_slots = 8;
    sim::SataDiskConfig config = WriteThrough();
    config.command_latency = 1 * kMs;
    options.drives[0] = Disk(config);
    Rig rig(options);
    EXPECT_EQ(rig.ctrl()->SlotPool[0]->Count, 8u);
    Buffer in(rig.machine(), 12 * 4096);
    std::vector<TestIoc*> reads;
    for (uint32_t i = 0; i < 12; i++) {
        reads.push_back(rig.MakeIo(0, false, i * 8, 8, in.data() + i * 4096));
        rig.Start(reads.back());
    }
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(reads); }));
    EXPECT_EQ(rig.maxPortInFlight, 7u);
    for (TestIoc* t : reads) {
        EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
    }
}

// A port asked to reconnect (its command could not be built) comes back and restarts what it
// held.
TEST(AhciReconnect, PortInReconnectComesBackAndRetriesItsCommands)
{
    sim::SataDiskConfig config = WriteThrough();
    config.command_latency = 1 * kMs;
    auto rig = OneDisk(config);
    Buffer in(rig->machine(), 4 * 4096);
    std::vector<TestIoc*> reads;
    for (uint32_t i = 0; i < 2; i++) {
        reads.push_back(rig->MakeIo(0, false, i * 8, 8, in.data() + i * 4096));
        rig->Start(reads.back());
    }
    rig->ctrl()->PortState[0] = KX_ICH6_PORT_RECONNECT;
    for (uint32_t i = 2; i < 4; i++) {
        reads.push_back(rig->MakeIo(0, false, i * 8, 8, in.data() + i * 4096));
        rig->Start(reads.back()); // waits: the port is not ready
    }
    ASSERT_TRUE(rig->RunUntil([&] { return rig->AllDone(reads); }, 10 * kSecond));
    for (TestIoc* t : reads) {
        EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
    }
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_READY);
    EXPECT_EQ(rig->doubleCompletions, 0u);
}

// Another drive answering on a port that had one is not taken for the old one; the rescan's
// drive report identifies it afresh.
TEST(AhciReconnect, DifferentSerialOnTheSamePortIsIdentifiedAgainByTheReport)
{
    auto rig = OneDisk();
    std::memcpy(rig->port(0)->Serial, "SOME OTHER DRIVE    ", 20);
    rig->Locked([&] { KX_HW_ICH6_ReinitPortFlush(rig->ctrl(), 0); });
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_OTHER_DRIVE);
    std::vector<KX_HW_DRIVE_INFO> drives(16);
    std::memset(drives.data(), 0, drives.size() * sizeof(drives[0]));
    rig->Locked([&] { KX_HW_ICH6_ReportDrives(rig->ctrl(), drives.data(), nullptr); });
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_READY);
    EXPECT_EQ(std::string(drives[0].Serial, 16), "KXS0000000000001");
    EXPECT_EQ(drives[0].DriveState, KX_HW_DRIVE_ONLINE);
}

} // namespace

namespace {

// A port whose hard reset failed holds COMRESET for 16 ticks, releases it, and probes the link
// 16 ticks later.
TEST(AhciTimer, HeldComresetIsReleasedAndThePortProbedAgain)
{
    auto rig = OneDisk();
    KX_HW_ICH6_CONTROLLER* ctrl = rig->ctrl();
    rig->Locked([&] {
        KX_HW_ICH6_StopAHCI(ctrl, 0);
        KX_HW_ICH6_WritePort(rig->port(0), KX_AHCI_PxSCTL, 1);
        ctrl->PortState[0] = KX_ICH6_PORT_COMRESET_HELD;
        ctrl->PortCountdown[0] = 16;
    });
    rig->RunFor(1550 * kMs);
    EXPECT_EQ(ctrl->PortState[0], KX_ICH6_PORT_COMRESET_HELD);
    rig->RunFor(100 * kMs);
    EXPECT_EQ(ctrl->PortState[0], KX_ICH6_PORT_COMRESET_RELEASED);
    EXPECT_EQ(rig->PortRegister(0, KX_AHCI_PxSCTL) & 0xF, 0u);
    ASSERT_TRUE(
        rig->RunUntil([&] { return ctrl->PortState[0] == KX_ICH6_PORT_READY; }, 10 * kSecond));
    Buffer in(rig->machine(), 4096);
    TestIoc* r = rig->MakeIo(0, false, 0, 8, in.data());
    rig->Start(r);
    ASSERT_TRUE(rig->RunUntil([&] { return r->completions != 0; }));
    EXPECT_EQ(r->finalStatus, KX_STATUS_SUCCESS);
}

TEST(AhciTimer, UnmapMaskIsRefilledAndASmartFailureIsReportedAgainAfter82944Seconds)
{
    RigOptions options;
    auto disk = Disk();
    disk->SetSmartAttribute(5, 5, 900);
    options.drives[0] = disk;
    Rig rig(options);
    KX_UnmapAllowMask = 0;
    rig.RunFor(2100 * kMs);
    EXPECT_EQ(KX_UnmapAllowMask, 0xFFFFFFFFu);
    ASSERT_NE(rig.ctrl()->Device[0].SmartFlags & KX_ICH6_SMART_EXCEEDED, 0u);
    const uint32_t reports = rig.attentionReports;
    rig.Locked([&] {
        rig.ctrl()->Seconds = 82942;
        rig.ctrl()->Tick = rig.ctrl()->Tick / 10 * 10 + 1;
    });
    rig.RunFor(1 * kSecond);
    EXPECT_EQ(rig.attentionReports, reports);
    rig.RunFor(1 * kSecond);
    EXPECT_EQ(rig.attentionReports, reports + 1);
}

} // namespace
