// Controller start and port bring-up, family sizes, the emulated identity, and reads and writes
// checked against the drives' images.
#include <gtest/gtest.h>

#include <algorithm>

#include "hw_ahci/ahci_rig.h"
#include "kx_status.h"

using namespace ahci_rig;

// This has to stay outside the unnamed namespace below: declared inside it, the name would have
// internal linkage and no longer refer to the family's array. The array is ten bytes long, while
// the one-wire read-out covers 64 bits, so the identity test reads it directly for its check sum.
extern uint8_t KX_HW_ICH6_EmulatedRom[10];

namespace {

TEST(AhciFamily, MemorySizesFollowTheLayout)
{
    // 32 slots: 49,408-byte port regions, rounded to 50,176, eight of them and the 3 MiB
    // firmware buffer. Dump mode: two slots, no firmware buffer, the 16 KiB scratch.
    EXPECT_EQ(KX_HW_ICH6_PortRegionSize(32, 0), 49408u);
    // The sum is 8 * 50,176 + 3,145,728 = 3,547,136, so a change to the port layout shows here
    // only once it crosses a rounding step.
    EXPECT_EQ(KX_HW_ICH6_ControllerMemorySize(32, 0), 3547136u);
    // With two slots a port region takes 4,096 bytes, which gives 32,768 + 16,384 = 49,152 bytes
    // in all.
    EXPECT_EQ(KX_HW_ICH6_ControllerMemorySize(2, 1), 8u * 4096 + 16384);
}

// One machine to bring up. The entries of `disks` are port numbers and must be below `ports`,
// because the test only looks at ports in that range.
struct BringUpCase {
    uint32_t ports;
    std::vector<uint32_t> disks;
    uint32_t sectorSize;
};

// Carries only the parameter. The suite made from it is registered as Ports/AhciBringUp, so the
// plain TESTs below can use the name AhciBringUp without a clash.
class AhciBringUp : public ::testing::TestWithParam<BringUpCase> {};

// The Rig constructor has already run both Initialize calls, so the test only inspects the
// outcome. It compares the family's port state, the HBA's registers and the reported drive list
// with the drive models.
TEST_P(AhciBringUp, PresentPortsBecomeReadyAndAbsentOnesStayEmpty)
{
    const BringUpCase& c = GetParam();
    RigOptions options;
    options.hba.ports = c.ports;
    for (uint32_t p : c.disks) {
        sim::SataDiskConfig disk = WriteThrough();
        disk.logical_sector_size = c.sectorSize;
        // The prefix has 14 characters and 10 + p adds two digits, so port 3 gets a 16-character
        // serial ending in 13. The 16-character comparison below depends on that length.
        disk.serial = "KXS00000000000" + std::to_string(10 + p);
        options.drives[p] = Disk(disk, 64ull << 20);
    }
    Rig rig(options);
    KX_HW_ICH6_CONTROLLER* ctrl = rig.ctrl();
    EXPECT_EQ(ctrl->PortCount, c.ports);
    // One bit per port from bit 0 up: six ports give 3Fh.
    EXPECT_EQ(ctrl->PortsImplemented, (1u << c.ports) - 1);
    std::vector<KX_HW_DRIVE_INFO> drives(16);
    // Cleared first, so that an entry the report does not fill in reads as not valid.
    std::memset(drives.data(), 0, drives.size() * sizeof(drives[0]));
    // The report is indexed by port number, so a machine with gaps between its drives leaves gaps
    // in the list too.
    rig.Locked([&] { KX_HW_ICH6_ReportDrives(ctrl, drives.data(), nullptr); });
    for (uint32_t p = 0; p < c.ports; p++) {
        const bool present = std::find(c.disks.begin(), c.disks.end(), p) != c.disks.end();
        SCOPED_TRACE("port " + std::to_string(p));
        EXPECT_EQ(ctrl->PortState[p], present ? KX_ICH6_PORT_READY : KX_ICH6_PORT_EMPTY);
        // Read through the HBA's register window, so it shows what the hardware was told and not
        // what the family remembers.
        const uint32_t cmd = rig.PortRegister(p, KX_AHCI_PxCMD);
        if (present) {
            auto disk = std::dynamic_pointer_cast<sim::SataDisk>(rig.hba().Drive(p));
            EXPECT_EQ(rig.port(p)->Capacity, disk->Capacity());
            EXPECT_EQ(rig.port(p)->DeviceFlags & KX_ICH6_DEV_4K,
                      c.sectorSize == 4096 ? KX_ICH6_DEV_4K : 0u);
            EXPECT_NE(rig.port(p)->DeviceFlags & KX_ICH6_DEV_NCQ, 0u);
            // Compared with the whole mask, since a test for nonzero would pass with only one of
            // the two engines running.
            EXPECT_EQ(cmd & (KX_AHCI_CMD_ST | KX_AHCI_CMD_FRE), KX_AHCI_CMD_ST | KX_AHCI_CMD_FRE);
            // The HBA was given the port's command list and FIS area.
            EXPECT_EQ(rig.PortRegister(p, KX_AHCI_PxCLB),
                      static_cast<uint32_t>(rig.port(p)->CommandListPhys));
            EXPECT_EQ(rig.PortRegister(p, KX_AHCI_PxFB),
                      static_cast<uint32_t>(rig.port(p)->ReceivedFisPhys));
            EXPECT_EQ(drives[p].DriveState, KX_HW_DRIVE_ONLINE);
            EXPECT_EQ(drives[p].DriveCapacity, disk->Capacity());
            // The field is taken as 20 bytes with an explicit length, so no terminator is needed.
            // Whatever follows the 16 serial characters is not compared.
            EXPECT_EQ(std::string(drives[p].Serial, 20).substr(0, 16), disk->config().serial);
            EXPECT_EQ(std::string(drives[p].Transport, 8), "ATA     ");
        } else {
            // Only the command engine must be stopped on an empty port; the FIS receive bit is
            // left open here.
            EXPECT_EQ(cmd & KX_AHCI_CMD_ST, 0u);
            EXPECT_EQ(drives[p].Valid, 0u);
        }
        // Interrupts of every implemented port are on.
        EXPECT_EQ(rig.PortRegister(p, KX_AHCI_PxIE), KX_AHCI_PORT_INTERRUPTS);
    }
}

// The cases cover a single port, a drive on the last port only, a gap at port 1 with 4 KiB
// sectors, a full HBA, an HBA with no drives, and a lone 4 KiB drive on the highest port.
INSTANTIATE_TEST_SUITE_P(Ports, AhciBringUp,
                         ::testing::Values(BringUpCase{1, {0}, 512}, BringUpCase{2, {1}, 512},
                                           BringUpCase{4, {0, 2, 3}, 4096},
                                           BringUpCase{6, {0, 1, 2, 3, 4, 5}, 512},
                                           BringUpCase{6, {}, 512}, BringUpCase{6, {5}, 4096}));

// The bring-up's COMRESET restarts a drive's power-on sequence: a drive that takes seconds to
// spin up is still found.
TEST(AhciBringUp, SlowSpinningDriveIsFoundAtStart)
{
    RigOptions options;
    sim::SataDiskConfig disk = WriteThrough();
    // Simulated time, which has to pass inside the Rig constructor: the port state is checked
    // right after it with no further running.
    disk.ready_delay = 3 * kSecond;
    options.drives[0] = Disk(disk);
    Rig rig(options);
    EXPECT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
}

// The set-up commands identification sends, as the drive received them: CFA 8-bit PIO off,
// PIO flow-control mode 4, the SERVICE interrupt off, the acoustic level the maker recommends
// (at least 80h), and the SCT read timer of 10.0 s; the SMART log directory is kept. Each
// command goes only to a drive whose IDENTIFY data asks for it.
TEST(AhciBringUp, IdentificationSendsTheSetUpCommandsTheDriveAsksFor)
{
    constexpr uint8_t kSetFeatures = 0xEF;
    constexpr uint8_t kSmart = 0xB0;
    // One SET FEATURES command to look for. A count of 0 means that the count is not compared, so
    // {0x81, 0} matches on the subcommand alone.
    struct Setup {
        uint8_t features;
        uint16_t count;
    };
    struct Case {
        const char* name;
        bool cfa, service, aam;
        uint8_t recommended, atPowerOn; // AAM levels
        // Commands that must appear in the drive's log, and commands that must not.
        std::vector<Setup> want, unwanted;
        // The low byte of IDENTIFY word 94 once the bring-up is over, which is the drive's current
        // acoustic level.
        uint8_t aamAfter;
    } cases[] = {
        {"every feature",
         true,
         true,
         true,
         0xFE,
         0x80,
         {{0x81, 0}, {0x03, 0x0C}, {0xDE, 0}, {0x42, 0xFE}},
         {},
         0xFE},
        {"none of them",
         false,
         false,
         false,
         0xFE,
         0,
         {{0x03, 0x0C}},
         {{0x81, 0}, {0xDE, 0}, {0x42, 0xFE}},
         0},
        {"AAM already at the recommended level",
         false,
         false,
         true,
         0xFE,
         0xFE,
         {},
         {{0x42, 0xFE}, {0x42, 0x80}},
         0xFE},
        {"AAM recommended below 80h", false, false, true, 0x70, 0x70, {{0x42, 0x80}}, {}, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SataDiskConfig config = WriteThrough();
        config.cfa = c.cfa;
        config.service_interrupt = c.service;
        config.aam = c.aam;
        config.aam_recommended = c.recommended;
        config.aam_level = c.atPowerOn;
        std::shared_ptr<sim::SataDisk> disk = Disk(config);
        RigOptions options;
        options.drives[0] = disk;
        // A new machine and drive for each case, so the command log holds this bring-up alone.
        Rig rig(options);
        ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
        const std::vector<sim::AtaCommand> got = disk->Commands();
        // Only the low bytes of features and count are compared. {0x03, 0x0C} thus needs
        // subcommand 03h with count 0Ch, the flow-control transfer type (08h) combined with mode
        // 4.
        auto sent = [&](const Setup& s) {
            return std::any_of(got.begin(), got.end(), [&](const sim::AtaCommand& a) {
                return a.command == kSetFeatures && (a.features & 0xFF) == s.features &&
                       (s.count == 0 || (a.count & 0xFF) == s.count);
            });
        };
        for (const Setup& s : c.want) {
            // The unary plus promotes the uint8_t to int; without it the stream would print a
            // character.
            EXPECT_TRUE(sent(s)) << std::hex << "SET FEATURES " << +s.features << " count "
                                 << s.count;
        }
        for (const Setup& s : c.unwanted) {
            EXPECT_FALSE(sent(s)) << std::hex << "SET FEATURES " << +s.features << " count "
                                  << s.count;
        }
        // The drive's own state shows the commands took effect.
        const std::array<uint16_t, 256> words = disk->Identify();
        // A recommendation of 70h ends as 80h, because the level sent is raised to the minimum. A
        // drive without the feature reports 0.
        EXPECT_EQ(words[94] & 0xFF, c.aamAfter);
        EXPECT_EQ(words[85] & 0x100, 0) << "the SERVICE interrupt is off";
        // The SCT error-recovery write: SMART WRITE LOG to log E0h, one sector.
        const bool sct = std::any_of(got.begin(), got.end(), [](const sim::AtaCommand& a) {
            // The low LBA byte, E0h, is the log address. The two bytes above it, 4Fh and C2h, are
            // the signature SMART commands must carry.
            return a.command == kSmart && (a.features & 0xFF) == 0xD6 && (a.count & 0xFF) == 1 &&
                   (a.lba & 0xFFFFFF) == 0xC24FE0;
        });
        EXPECT_TRUE(sct);
        // The timer counts in units of 100 ms, so 100 is 10.0 s.
        EXPECT_EQ(disk->ReadRecoveryTimer(), 100u) << "a 10.0 s read timer";
        EXPECT_EQ(disk->WriteRecoveryTimer(), 0u) << "the write timer left alone";
        // The log directory as the drive gave it: version 1, one page each of the summary
        // error log (1), the self-test log (6) and the selective self-test log (9).
        const uint8_t* directory = rig.ctrl()->LogDirectory[0];
        // The directory is made of 16-bit words: word 0 is the version and word n the page count
        // of log n. Log 6 is therefore found at byte 12, low byte first.
        EXPECT_EQ(directory[0], 1);
        EXPECT_EQ(directory[2 * 1], 1);
        EXPECT_EQ(directory[2 * 6], 1);
        EXPECT_EQ(directory[2 * 9], 1);
        EXPECT_EQ(directory[2 * 0x30], 0) << "no such log";
    }
}

TEST(AhciBringUp, UnsupportedControllerGetsNoPorts)
{
    RigOptions options;
    options.hba.device_id = 0x1234;
    // A drive is attached on purpose: port 0 has to stay empty because the controller is refused,
    // not because nothing is there.
    options.drives[0] = Disk();
    Rig rig(options);
    EXPECT_EQ(rig.ctrl()->PortCount, 0u);
    EXPECT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_EMPTY);
}

TEST(AhciBringUp, OpticalDriveIsIdentifiedAsAtapi)
{
    RigOptions options;
    options.hba.ports = 4;
    options.drives[0] = Disk();
    // The medium holds 64 blocks of 2,048 bytes.
    options.drives[3] = std::make_shared<sim::AtapiDrive>(
        sim::AtapiDriveConfig{}, std::make_shared<sim::MemoryStore>(2048 * 64));
    Rig rig(options);
    EXPECT_EQ(rig.ctrl()->PortState[3], KX_ICH6_PORT_READY);
    EXPECT_NE(rig.port(3)->DeviceFlags & KX_ICH6_DEV_ATAPI, 0u);
    EXPECT_EQ(std::string(rig.port(3)->Kind, 8), "ATAPI   ");
    // The expected text ends in the port number, and exactly its 11 characters are compared.
    EXPECT_EQ(std::string(rig.port(3)->Serial, 11), "ATAPIport03");
}

// ---------------------------------------------------------------------------------------
// Reads and writes

struct IoCase {
    uint32_t sectorSize;
    // Either 0 (a drive without NCQ) or 32; the feature check in the test tells only these two
    // apart.
    uint32_t ncqDepth;
    uint32_t sectors;
    // 0 gives one entry per page. Entries larger than a page need `contiguous`, since the buffer
    // is otherwise mapped page by page.
    uint32_t entryBytes;
    bool contiguous = false;
};

class AhciIo : public ::testing::TestWithParam<IoCase> {};

// Writes a pattern, checks it in the drive's image, then reads it back through the family. A fault
// that garbles both directions alike is still caught, because the image is compared on its own.
TEST_P(AhciIo, WrittenDataLandsOnTheImageAndReadsBack)
{
    const IoCase& c = GetParam();
    RigOptions options;
    sim::SataDiskConfig disk = WriteThrough();
    disk.logical_sector_size = c.sectorSize;
    disk.ncq_depth = c.ncqDepth;
    options.drives[0] = Disk(disk, 256ull << 20);
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[0], KX_ICH6_PORT_READY);
    EXPECT_EQ((rig.ctrl()->Device[0].FeatureFlags & KX_ICH6_FEAT_NCQ) != 0, c.ncqDepth == 32);
    const size_t bytes = static_cast<size_t>(c.sectors) * c.sectorSize;
    // Two buffers, so the final comparison cannot pass merely because the written data is still in
    // place.
    Buffer out(rig.machine(), bytes, c.contiguous), in(rig.machine(), bytes, c.contiguous);
    Fill(out.data(), bytes, c.sectors);
    // The start moves with the size. The largest 512-byte case covers sectors 17,384 to 33,767,
    // well within the 256 MiB drive.
    const uint64_t lba = 1000 + c.sectors;
    TestIoc* w = rig.MakeIo(0, true, lba, c.sectors, out.data(), c.entryBytes);
    rig.Start(w);
    ASSERT_TRUE(rig.RunUntil([&] { return w->completions != 0; }));
    EXPECT_EQ(w->finalStatus, KX_STATUS_SUCCESS);
    // This needs the write cache off: with it on, an acknowledged write might not have reached the
    // image yet.
    std::vector<uint8_t> image = rig.Image(0, lba, c.sectors);
    EXPECT_EQ(std::memcmp(image.data(), out.data(), bytes), 0);
    TestIoc* r = rig.MakeIo(0, false, lba, c.sectors, in.data(), c.entryBytes);
    rig.Start(r);
    ASSERT_TRUE(rig.RunUntil([&] { return r->completions != 0; }));
    EXPECT_EQ(r->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), bytes), 0);
    EXPECT_EQ(rig.doubleCompletions, 0u);
    // Nothing may stay behind after the last completion, neither in the controller's count nor in
    // the port's mask of issued slots.
    EXPECT_EQ(rig.ctrl()->InFlight, 0u);
    EXPECT_EQ(rig.port(0)->Issued, 0u);
}

// With one entry per page, 440 sectors of 512 bytes and 55 of 4,096 both make 55 entries, one
// below the table's limit of 56. 129 sectors in 2,048-byte entries make 33, the last one short.
INSTANTIATE_TEST_SUITE_P(Sizes, AhciIo,
                         ::testing::Values(IoCase{512, 32, 1, 0}, IoCase{512, 32, 7, 512},
                                           IoCase{512, 32, 128, 0}, IoCase{512, 32, 440, 0},
                                           IoCase{512, 0, 1, 0}, IoCase{512, 0, 129, 2048},
                                           IoCase{512, 0, 256, 0}, IoCase{4096, 32, 1, 0},
                                           IoCase{4096, 32, 16, 0}, IoCase{4096, 0, 55, 0},
                                           IoCase{512, 32, 2048, 65536, true},
                                           // One 8 MiB entry takes two PRD entries: a PRD
                                           // counts at most 4 MiB.
                                           IoCase{512, 32, 16384, 8u << 20, true},
                                           IoCase{4096, 0, 2048, 8u << 20, true}));

TEST(AhciIo, ListTooFragmentedForThePrdTableFailsWithIoError)
{
    RigOptions options;
    options.drives[0] = Disk();
    Rig rig(options);
    // 57 separate pages: one more than a command table holds.
    Buffer data(rig.machine(), 57 * 4096);
    // 57 * 8 sectors of 512 bytes fill the 57 pages exactly, one entry for each.
    TestIoc* t = rig.MakeIo(0, false, 0, 57 * 8, data.data());
    rig.Start(t);
    // The refusal arrives as an ordinary completion, so the caller waits for it as for any other
    // request.
    ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }));
    EXPECT_EQ(t->finalStatus, KX_STATUS_IO_ERROR);
    EXPECT_EQ(rig.ctrl()->PortInFlight[0], 0u);
    // The slot went back: a request that fits still runs.
    TestIoc* ok = rig.MakeIo(0, false, 0, 56 * 8, data.data());
    rig.Start(ok);
    ASSERT_TRUE(rig.RunUntil([&] { return ok->completions != 0; }));
    EXPECT_EQ(ok->finalStatus, KX_STATUS_SUCCESS);
}

TEST(AhciIo, ThirtyTwoRequestsAtOnceUseThirtyOneSlotsAndAllLand)
{
    RigOptions options;
    sim::SataDiskConfig disk = WriteThrough();
    // The delay keeps early commands outstanding while later ones are started. Without it some
    // could finish first, and the peak checked below might not be reached.
    disk.command_latency = 200'000;
    options.drives[2] = Disk(disk);
    options.hba.ports = 4;
    Rig rig(options);
    ASSERT_EQ(rig.ctrl()->PortState[2], KX_ICH6_PORT_READY);
    // 40 requests against 31 usable slots: nine have to wait in the start queue and be started as
    // slots come free.
    constexpr uint32_t kRequests = 40, kSectors = 8;
    Buffer out(rig.machine(), kRequests * kSectors * 512);
    Fill(out.data(), out.size(), 99);
    std::vector<TestIoc*> all;
    for (uint32_t i = 0; i < kRequests; i++) {
        // Starts are 37 sectors apart and each write covers 8, so no two overlap and the image is
        // the same whatever order they finish in.
        all.push_back(rig.MakeIo(2, true, 64 + i * 37, kSectors, out.data() + i * kSectors * 512));
    }
    for (TestIoc* t : all) {
        rig.Start(t);
    }
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(all); }));
    EXPECT_EQ(rig.maxPortInFlight, 31u); // the reserved slot stays for polled commands
    for (uint32_t i = 0; i < kRequests; i++) {
        EXPECT_EQ(all[i]->finalStatus, KX_STATUS_SUCCESS);
        std::vector<uint8_t> image = rig.Image(2, 64 + i * 37, kSectors);
        EXPECT_EQ(std::memcmp(image.data(), out.data() + i * kSectors * 512, image.size()), 0) << i;
    }
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

// ---------------------------------------------------------------------------------------
// Emulated identity

TEST(AhciIdentity, FlashWindowOneWireAndQueries)
{
    // Has to come before the queries below. No rig is built, and the calls pass a null controller,
    // so the answers come from the identity alone.
    KX_HW_ICH6_BuildIdentity();
    EXPECT_EQ(KX_HW_ICH6_FlashReadByte(nullptr, 0), 0xBF);
    EXPECT_EQ(KX_HW_ICH6_FlashReadByte(nullptr, 1), 0x52);
    EXPECT_EQ(KX_HW_ICH6_FlashReadByte(nullptr, 0x18000), 0x1D); // magic, low byte first
    EXPECT_EQ(KX_HW_ICH6_FlashReadByte(nullptr, 0x18003), 0x05);
    // 18000h + 7Ch is the first byte after the 124-byte block compared below, and it reads as
    // erased flash.
    EXPECT_EQ(KX_HW_ICH6_FlashReadByte(nullptr, 0x1807C), 0xFF);
    uint8_t before[124], after[124];
    for (uint32_t k = 0; k < 124; k++) {
        before[k] = KX_HW_ICH6_FlashReadByte(nullptr, 0x18000 + k);
    }
    // The block is captured before and after the write, which must leave it unchanged.
    KX_HW_ICH6_FlashWriteByte(nullptr, 0x5555, 0xAA);
    for (uint32_t k = 0; k < 124; k++) {
        after[k] = KX_HW_ICH6_FlashReadByte(nullptr, 0x18000 + k);
    }
    EXPECT_EQ(std::memcmp(before, after, sizeof(before)), 0);
    EXPECT_EQ(KX_HW_ICH6_FlashReadByte(nullptr, 0x1C010),
              KX_HW_ICH6_FlashReadByte(nullptr, 0x1C000));

    // One-wire: presence, then the 64 ROM bits least significant first, then again.
    uint8_t serial[8];
    KX_HW_ICH6_ReadSerialNumber(nullptr, serial);
    // The write restarts the one-wire sequence. The next read returns the presence answer and uses
    // up no ROM bit, so it must be taken before the loop.
    KX_HW_ICH6_OneWireWrite(nullptr, 0);
    EXPECT_EQ(KX_HW_ICH6_OneWireRead(nullptr), 0u);
    uint8_t rom[8] = {};
    for (uint32_t bit = 0; bit < 64; bit++) {
        // Bit 9, for example, goes to bit 1 of rom[1].
        rom[bit / 8] |= static_cast<uint8_t>(KX_HW_ICH6_OneWireRead(nullptr) << (bit % 8));
    }
    EXPECT_EQ(rom[0], 1);
    EXPECT_EQ(std::memcmp(rom + 2, serial, 6), 0);
    // The 65th read wraps to the start. rom[0] is 1, so its lowest bit is 1, which also tells this
    // read from another presence answer of 0.
    EXPECT_EQ(KX_HW_ICH6_OneWireRead(nullptr), 1u); // bit 0 again
    // The check byte makes the Dallas/Maxim CRC-8 over the whole 10-byte image zero.
    uint8_t crc = 0;
    for (uint32_t i = 0; i < 10; i++) {
        for (uint32_t b = 0; b < 8; b++) {
            // Bits enter lowest first. From a crc of 0, a first bit of 1 shifts out nothing and
            // leaves 8Ch, the polynomial in reflected form.
            const bool mix = ((crc ^ (KX_HW_ICH6_EmulatedRom[i] >> b)) & 1) != 0;
            crc = static_cast<uint8_t>(crc >> 1);
            if (mix) {
                crc ^= 0x8C;
            }
        }
    }
    EXPECT_EQ(crc, 0);

    const struct {
        uint32_t type;
        uint8_t value;
    } queries[] = {{0, 0x55}, {1, 0x2F}, {2, 0x18}, {3, 0x52}, {4, 0x26}, {98, 2}, {5, 0xFF}};
    for (const auto& q : queries) {
        // None of the expected values is 0, so a query that leaves the byte untouched fails the
        // comparison.
        uint8_t out = 0;
        KX_HW_ICH6_QueryInfo(nullptr, q.type, &out);
        EXPECT_EQ(out, q.value) << q.type;
    }
}

TEST(AhciIdentity, OnlyTheFirstControllerBecomesPrimary)
{
    RigOptions options;
    options.drives[0] = Disk();
    Rig rig(options);
    EXPECT_NE(rig.common().Adapter.Flags & KX_HW_ADAPTER_FLAG_PRIMARY, 0u);
    EXPECT_EQ(std::string(rig.common().Adapter.Name), "T260");
    // The identity record the common layer reads: the name first, within its 64 bytes.
    uint8_t record[64];
    // The filler marks bytes the call does not write; byte 32 must still hold it afterwards.
    std::memset(record, 0xEE, sizeof(record));
    KX_HW_ICH6_GetIdentity(rig.ctrl(), record);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record)), "T260");
    EXPECT_EQ(record[32], 0xEE);
    KX_HW_ADAPTER_DESC second = rig.common().Adapter;
    // The copy carries the primary flag of the first adapter. It is cleared so that the check
    // below shows whether TakeIdentity sets it again.
    second.Flags = 0;
    KX_HW_ICH6_TakeIdentity(rig.ctrl(), &second);
    EXPECT_EQ(second.Flags & KX_HW_ADAPTER_FLAG_PRIMARY, 0u);
    EXPECT_NE(second.ControllerId, 0u);
}

} // namespace
