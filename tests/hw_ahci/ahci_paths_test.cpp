// The other command kinds and controller kinds: UNMAP and its ordering against NCQ, ATA
// pass-through, drive firmware download, the dump instance's polled transfers, a controller of
// the second vendor, and the LED request counters.
#include <gtest/gtest.h>

#include <algorithm>

#include "hw_ahci/ahci_rig.h"
#include "kx_status.h"

using namespace ahci_rig;

namespace {

// The cast gives null when the port holds no SATA disk, and the callers use the result unchecked,
// so ask only for ports that were given a drive in RigOptions.
std::shared_ptr<sim::SataDisk> DiskOf(Rig& rig, uint32_t port)
{
    return std::dynamic_pointer_cast<sim::SataDisk>(rig.hba().Drive(port));
}

// Stores the lowest byte first whatever the host's byte order, because range entries are
// little-endian on the wire. It writes exactly eight bytes.
void PutLe64(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 8; i++) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Starts four reads, one UNMAP and four more reads, then lets simulated time run and checks after
// each stage that only the next group has ended.
TEST(AhciUnmap, WaitsForQueuedReadsAndHoldsTheReadsBehindIt)
{
    RigOptions options;
    sim::SataDiskConfig config = WriteThrough();
    config.trim = true;
    // The latency keeps the first reads outstanding while the UNMAP and the later reads are
    // started; the in-flight count checked below depends on it.
    config.command_latency = 2 * kMs;
    options.drives[0] = Disk(config);
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
    auto disk = DiskOf(rig, 0);
    // The pattern covers LBA 100 to 163, more than the UNMAP trims, so trimming too much would
    // show as well as trimming too little.
    std::vector<uint8_t> pattern(64 * 512, 0x5A);
    disk->store().Write(100 * 512, pattern.data(), pattern.size());

    Buffer in(rig.machine(), 8 * 4096);
    Buffer ranges(rig.machine(), 4096);
    // The shift binds tighter than the OR: the LBA takes the low 48 bits and the sector count the
    // top 16. The value is 0x0010000000000064, stored as 64 00 00 00 00 00 10 00.
    PutLe64(ranges.data(), 100 | 16ull << 48); // LBA 100, 16 sectors
    std::vector<TestIoc*> before, after;
    for (uint32_t i = 0; i < 4; i++) {
        // Eight sectors of 512 bytes fill one 4096-byte page, so each read gets its own page of
        // the buffer. Their LBAs stay clear of the trimmed range.
        before.push_back(rig.MakeIo(0, false, 1000 + i * 8, 8, in.data() + i * 4096));
    }
    // The count of 1 describes the block of range entries being sent, not the sectors to trim;
    // those come from the entry itself.
    TestIoc* unmap = rig.MakeIo(0, true, 0, 1, ranges.data());
    unmap->ioc.Flags = KX_IOC_FLAG_UNMAP;
    for (uint32_t i = 0; i < 4; i++) {
        after.push_back(rig.MakeIo(0, false, 2000 + i * 8, 8, in.data() + (4 + i) * 4096));
    }
    std::vector<TestIoc*> order;
    for (TestIoc* t : before) {
        rig.Start(t);
    }
    rig.Start(unmap);
    // The UNMAP waits for the queued reads.
    EXPECT_EQ(rig.port(0)->OrderedCount, 1u);
    EXPECT_EQ(unmap->completions, 0u);
    for (TestIoc* t : after) {
        rig.Start(t);
    }
    // The reads behind it are held on the start queue, not issued.
    EXPECT_EQ(rig.ctrl()->PortInFlight[0], 4u);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(before); }));
    // The end of the queued reads may release the UNMAP alone. A later read that had ended by now
    // would have overtaken it.
    EXPECT_TRUE(
        std::none_of(after.begin(), after.end(), [](TestIoc* t) { return t->completions != 0; }));
    ASSERT_TRUE(rig.RunUntil([&] { return unmap->completions != 0; }));
    EXPECT_EQ(unmap->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_TRUE(
        std::none_of(after.begin(), after.end(), [](TestIoc* t) { return t->completions != 0; }));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(after); }));
    for (TestIoc* t : after) {
        EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
    }
    EXPECT_EQ(rig.port(0)->OrderedCount, 0u);
    // The trimmed range reads zeros; the sectors past it kept their data.
    std::vector<uint8_t> image = rig.Image(0, 100, 20);
    EXPECT_TRUE(
        std::all_of(image.begin(), image.begin() + 16 * 512, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(image.begin() + 16 * 512, image.end(), [](uint8_t b) { return b == 0x5A; }));
}

// An UNMAP that hangs is retried after the port reset; being retried, it is no longer the
// ordered command on the port, so it is not held behind itself.
TEST(AhciUnmap, HungUnmapIsRetriedAndNotHeldBehindItself)
{
    RigOptions options;
    sim::SataDiskConfig config = WriteThrough();
    config.trim = true;
    options.drives[0] = Disk(config);
    Rig rig(options);
    auto disk = DiskOf(rig, 0);
    Buffer ranges(rig.machine(), 4096);
    PutLe64(ranges.data(), 100 | 8ull << 48);
    disk->faults().Clear();
    // The fault is added once the rig is up, so it meets the UNMAP and not the commands that
    // identified the drive.
    disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
    TestIoc* unmap = rig.MakeIo(0, true, 0, 1, ranges.data());
    unmap->ioc.Flags = KX_IOC_FLAG_UNMAP;
    rig.Start(unmap);
    // The limit is wide because the hung attempt has to be given up and the port reset before the
    // retry can succeed.
    ASSERT_TRUE(rig.RunUntil([&] { return unmap->completions != 0; }, 90 * kSecond));
    EXPECT_EQ(unmap->finalStatus, KX_STATUS_SUCCESS);
    // The UNMAP was issued twice but must be accounted for once, so both ordering fields have to
    // be back at zero.
    EXPECT_EQ(rig.port(0)->OrderedCount, 0u);
    EXPECT_EQ(rig.port(0)->OrderedActive, 0u);
}

TEST(AhciPassThrough, IdentifyThroughAPassThroughFisReportsTheBytesMoved)
{
    RigOptions options;
    options.drives[0] = Disk();
    Rig rig(options);
    Buffer data(rig.machine(), 4096);
    // A host-to-device register FIS with command 0xEC, IDENTIFY DEVICE, in its third byte. The
    // twelve bytes not listed are zero.
    uint8_t fis[20] = {0x27, 0x80, 0xEC, 0, 0, 0, 0, 0x40};
    // With zero sectors MakeIo builds no scatter entries, so the single entry is filled in by hand
    // below. Assigning Flags also drops the read flag MakeIo had set, which is why it is given
    // again.
    TestIoc* t = rig.MakeIo(0, false, 0, 0, nullptr);
    t->ioc.Flags = KX_IOC_FLAG_METADATA | KX_IOC_FLAG_PASS_THROUGH | KX_IOC_FLAG_READ;
    t->ioc.SectorCount = 4096; // room for more than IDENTIFY returns
    // The request keeps a pointer to the local array, so the array has to live until the request
    // completes. RawCommandWord carries its length, 20 bytes.
    t->ioc.pRawCommand = fis;
    t->ioc.RawCommandWord = sizeof(fis);
    t->ioc.Chunk.EntryCount = 1;
    t->ioc.Chunk.Entry[0].Address = reinterpret_cast<uint64_t>(data.data());
    t->ioc.Chunk.Entry[0].Length = 4096;
    rig.Start(t);
    ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }));
    EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
    // For a pass-through the field counts bytes, and completion overwrites it: 4096 went in as the
    // room available, 512 comes back as the amount moved.
    EXPECT_EQ(t->ioc.SectorCount, 512u);
    EXPECT_EQ(t->ioc.RawResultWord >> 24, 0x50u); // DRDY | DSC, no error
    std::array<uint16_t, 256> expected = DiskOf(rig, 0)->Identify();
    EXPECT_EQ(std::memcmp(data.data(), expected.data(), 512), 0);
}

TEST(AhciFirmware, DownloadSendsTheStagedImageAndRereadsTheRevision)
{
    RigOptions options;
    sim::SataDiskConfig config = WriteThrough();
    config.firmware_after_download = "KX02";
    options.drives[0] = Disk(config);
    Rig rig(options);
    // The image is staged in the controller's own buffer and the request carries no data pointer,
    // so the buffer must exist before the copy below.
    ASSERT_NE(rig.ctrl()->FirmwareBufferPhys, 0u);
    std::vector<uint8_t> image(64 * 1024);
    Fill(image.data(), image.size(), 21);
    std::memcpy(rig.ctrl()->FirmwareBuffer, image.data(), image.size());
    TestIoc* t = rig.MakeIo(0, true, 0, 0, nullptr);
    t->ioc.Flags = KX_IOC_FLAG_WRITE;
    t->ioc.HwCommandKind = KX_ICH6_HW_KIND_FIRMWARE;
    t->ioc.SectorCount = static_cast<uint32_t>(image.size() / 512);
    rig.Start(t);
    ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }));
    EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_TRUE(rig.HasEvent(1162));
    auto downloads = DiskOf(rig, 0)->MicrocodeDownloads();
    // This has to be an ASSERT, since the next check indexes the first download.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0], image);
    // Only four characters are compared, so whatever fills the rest of the field does not matter.
    // The port's copy changes only if the revision is read again after the download.
    EXPECT_EQ(std::string(rig.port(0)->Firmware, 4), "KX02");
    EXPECT_EQ(rig.port(0)->OrderedCount, 0u);
}

TEST(AhciFirmware, DownloadCountsBlocksOf512BytesOnA4096ByteDisk)
{
    RigOptions options;
    sim::SataDiskConfig config = WriteThrough();
    config.logical_sector_size = 4096;
    options.drives[0] = Disk(config);
    Rig rig(options);
    std::vector<uint8_t> image(16 * 4096);
    Fill(image.data(), image.size(), 22);
    std::memcpy(rig.ctrl()->FirmwareBuffer, image.data(), image.size());
    TestIoc* t = rig.MakeIo(0, true, 0, 0, nullptr);
    // MakeIo sets the 4K flag for this disk, but the assignment replaces its flags, so the flag
    // has to be repeated.
    t->ioc.Flags = KX_IOC_FLAG_WRITE | KX_IOC_FLAG_4K;
    t->ioc.HwCommandKind = KX_ICH6_HW_KIND_FIRMWARE;
    // The common layer counts the image in DOWNLOAD MICROCODE's 512-byte blocks on every
    // drive: 128 here, which a count in the drive's sectors would have made 8 times the image.
    t->ioc.SectorCount = static_cast<uint32_t>(image.size() / 512);
    rig.Start(t);
    ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }));
    EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
    auto downloads = DiskOf(rig, 0)->MicrocodeDownloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0], image);
}

// ---------------------------------------------------------------------------------------
// Dump instance: two slots per port, every piece polled.

std::unique_ptr<Rig> DumpRig(sim::SataDiskConfig config = WriteThrough())
{
    RigOptions options;
    options.dumpMode = 1;
    options.slotsPerPort = 2;
    options.drives[0] = Disk(std::move(config));
    // The Rig constructor stores its own address in g_rig, so the object must not move; on the
    // heap it keeps its address when returned.
    auto rig = std::make_unique<Rig>(options);
    EXPECT_EQ(rig->ctrl()->PortState[0], KX_ICH6_PORT_READY);
    return rig;
}

TEST(AhciDump, PolledTransfersLandOnTheImage)
{
    auto rig = DumpRig();
    EXPECT_EQ(rig->ctrl()->SlotPool[0]->Count, 2u);
    EXPECT_EQ(rig->ctrl()->FirmwareBuffer, nullptr);
    Buffer out(rig->machine(), 100 * 512), in(rig->machine(), 100 * 512);
    Fill(out.data(), out.size(), 31);
    // The write and the read below describe the same 51200 bytes with different entry sizes, 8192
    // and 4096, so the result must not depend on how the buffer is cut up.
    TestIoc* w = rig->MakeIo(0, true, 500, 100, out.data(), 8192);
    rig->Start(w);
    EXPECT_EQ(w->completions, 1u); // ended before StartIo returned
    EXPECT_EQ(w->finalStatus, KX_STATUS_SUCCESS);
    std::vector<uint8_t> image = rig->Image(0, 500, 100);
    EXPECT_EQ(std::memcmp(image.data(), out.data(), image.size()), 0);
    TestIoc* r = rig->MakeIo(0, false, 500, 100, in.data(), 4096);
    rig->Start(r);
    EXPECT_EQ(r->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), 100 * 512), 0);
    EXPECT_EQ(KX_DumpMode, 1u);
    // The Rig destructor leaves this global as it is, so the test puts it back itself.
    KX_DumpMode = 0;
}

TEST(AhciDump, FailedOrHungPieceFailsTheRequest)
{
    auto rig = DumpRig();
    auto disk = DiskOf(*rig, 0);
    Buffer out(rig->machine(), 64 * 512);
    Fill(out.data(), out.size(), 32);
    // A write whose second piece meets a sector that cannot be written.
    disk->faults().AddMedium({200 + 40, 1, false, 0});
    // The write covers LBA 200 to 263 and the bad sector is 240, so an earlier piece may already
    // be on the disk when the request fails.
    TestIoc* w = rig->MakeIo(0, true, 200, 64, out.data());
    rig->Start(w);
    // Exactly one completion is wanted: the failure must neither be lost nor reported a second
    // time.
    EXPECT_EQ(w->completions, 1u);
    EXPECT_NE(w->finalStatus, KX_STATUS_SUCCESS);
    // A piece that never ends: the request still ends, as failed.
    disk->faults().Clear();
    disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
    TestIoc* h = rig->MakeIo(0, true, 300, 8, out.data());
    rig->Start(h);
    EXPECT_EQ(h->completions, 1u);
    EXPECT_NE(h->finalStatus, KX_STATUS_SUCCESS);
    // Requests the dump instance does not run end at once instead of being lost.
    TestIoc* unmap = rig->MakeIo(0, true, 0, 1, out.data());
    unmap->ioc.Flags = KX_IOC_FLAG_UNMAP;
    rig->Start(unmap);
    EXPECT_EQ(unmap->completions, 1u);
    EXPECT_EQ(unmap->finalStatus, KX_STATUS_UNSUPPORTED);
    KX_DumpMode = 0;
}

// ---------------------------------------------------------------------------------------
// A controller of the second vendor: register block in BAR 0, eight ports walked, only the
// implemented ones used, sixteen commands per port.

TEST(AhciSecondVendor, WalksEightPortsUsesTheImplementedOnesAndSixteenInFlight)
{
    RigOptions options;
    options.hba.vendor_id = 0x1022;
    options.hba.device_id = 0x7916;
    options.hba.abar = 0;
    options.hba.ports = 4;
    // 0xA is binary 1010, so bits 1 and 3 are set. Only port 3 gets a drive, which is why port 1
    // is expected to be empty although it is implemented.
    options.hba.ports_implemented = 0xA; // ports 1 and 3
    sim::SataDiskConfig config = WriteThrough();
    config.command_latency = 1 * kMs;
    options.drives[3] = Disk(config);
    Rig rig(options);
    EXPECT_EQ(rig.ctrl()->PortCount, 8u);
    EXPECT_EQ(rig.ctrl()->PortState[3], KX_ICH6_PORT_READY);
    EXPECT_EQ(rig.ctrl()->PortState[1], KX_ICH6_PORT_EMPTY);
    Buffer in(rig.machine(), 24 * 4096);
    std::vector<TestIoc*> reads;
    // Twenty-four reads are eight more than the port may run at once. The surplus has to wait, and
    // the recorded peak must be exactly 16, neither more nor less.
    for (uint32_t i = 0; i < 24; i++) {
        reads.push_back(rig.MakeIo(3, false, i * 8, 8, in.data() + i * 4096));
        rig.Start(reads.back());
    }
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(reads); }));
    EXPECT_EQ(rig.maxPortInFlight, 16u);
    for (TestIoc* t : reads) {
        EXPECT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
    }
}

TEST(AhciLeds, RequestCountersFollowSetAndClearBits)
{
    RigOptions options;
    options.drives[0] = Disk();
    Rig rig(options);
    ASSERT_NE(rig.ctrl()->Capabilities & KX_ICH6_CAP_EMS, 0u);
    KX_HW_ICH6_PORT* port = rig.port(0);
    // Word 0 holds the bits to set and word 1 the bits to clear, so the same bit 17 raises the
    // locate count in one array and lowers it in the other.
    const uint32_t locate[4] = {1u << 17, 0, 0, 0};
    const uint32_t fault[4] = {1u << 29 | 1u << 23, 0, 0, 0};
    const uint32_t clearLocate[4] = {0, 1u << 17, 0, 0};
    KX_HW_ICH6_PortQueryEntry(rig.ctrl(), port, locate, 0);
    EXPECT_EQ(port->LedCode, 0x8u);
    EXPECT_EQ(port->LedSecond, rig.ctrl()->Seconds);
    KX_HW_ICH6_PortQueryEntry(rig.ctrl(), port, fault, 0);
    // The fault bits add 0x40 and 0x1 to the 0x8 of the locate request, which is still counted:
    // 0x49 in all.
    EXPECT_EQ(port->LedCode, 0x8u | 0x40u | 0x1u);
    KX_HW_ICH6_PortQueryEntry(rig.ctrl(), port, clearLocate, 0);
    KX_HW_ICH6_PortQueryEntry(rig.ctrl(), port, clearLocate, 0); // never below zero
    // One set was followed by two clears. An unsigned counter without a floor would have wrapped
    // to 0xFFFFFFFF and kept the locate code on.
    EXPECT_EQ(port->LedCounters[1], 0u);
    EXPECT_EQ(port->LedCode, 0x40u | 0x1u);
    // A null request has to be tolerated; returning from the call is the whole check.
    KX_HW_ICH6_PortQueryEntry(rig.ctrl(), port, nullptr, 0);
}

TEST(AhciLeds, LocateLeftOnIsSentAgainAfterFiveMinutes)
{
    RigOptions options;
    options.drives[0] = Disk();
    Rig rig(options);
    const uint32_t locate[4] = {1u << 17, 0, 0, 0};
    rig.Locked([&] { KX_HW_ICH6_PortQueryEntry(rig.ctrl(), rig.port(0), locate, 0); });
    const uint32_t set = rig.port(0)->LedSecond;
    // Stops one second short of the 300-second limit; the three seconds after it cross the limit,
    // so exactly one resend is due.
    rig.RunFor(299 * kSecond);
    EXPECT_EQ(rig.ledResends, 0u);
    rig.RunFor(3 * kSecond);
    EXPECT_EQ(rig.ledResends, 1u);
    // Without an IOC the request is released and tried again five minutes later.
    rig.ledIocs = false;
    // Winding the time back to the first request makes the five minutes look elapsed again, so the
    // next timer passes try at once.
    rig.port(0)->LedSecond = set;
    rig.RunFor(2 * kSecond);
    EXPECT_EQ(rig.ledReleased, 1u);
    // The time must move on even though nothing was sent. Otherwise each timer pass would try
    // again, and the release count below would grow past 1.
    EXPECT_GT(rig.port(0)->LedSecond, set + 300);
    rig.RunFor(5 * kSecond);
    EXPECT_EQ(rig.ledReleased, 1u);
}

} // namespace
