// Start-up over member disks whose stored sectors are any bytes: the controller's device
// report, each disk's boot record checksum, metadata sector, commit sector and the packet the
// commit names go through the bus scan, the disk readers, the commit readers and the packet
// parser, and the configuration that results is committed (and, if the input says, read again
// by a rescan). Disks are of either sector size, and any of their metadata, commit and packet
// sectors may be unreadable. Checksums are sealed after the mutation (each choice can leave one
// as it came), so that the readers get past them. Start-up ends with a status, and everything it
// made can be given back.
//
// Input: u8 machine choices (bit 0: the device report changed; bit 1: a rescan follows
//   the start-up; bits 2-4: the number of disks less one; bit 5: each disk of odd position
//   carries the id of the disk before it; bit 6: the configuration is shut down at the end),
//   for each disk u8 choices (bit 0 metadata, bit 1 commit, bit 2 packet checksum left
//   unsealed; bit 3 the commit not tied to the packet; bits 4, 5, 6: the commit, packet or
//   metadata sectors unreadable; bit 7: 4K sectors), u16 + bytes of the boot sector, u16 +
//   bytes of the metadata sector, u16 + bytes of the commit sector, u16 + bytes of the packet
//   (an empty block leaves what the disk holds); then u16 + changes of the report, each
//   u16 offset and u8 value.
// The management and configuration tests write their disks in this form with
// KX_STARTUP_SEED_DIR set (disk_seeds.h).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "admin_fixture.h"
#include "disk_seeds.h"
#include "fuzz_support.h"
#include "kx_checksum.h"
#include "kx_config_format.h"

namespace {

class Machine : public admin::AdminTest {
  public:
    void TestBody() override {}
};

void Seal(uint8_t* sector)
{
    KX_StoreLe64(sector, KX_MetaChecksum(sector + 8, 512 - 8));
}

// A machine whose disks hold what its own configuration update wrote: a mirror and a RAID5;
// and every seed in the directory in variants (see below).
void WriteSeeds(const char* dir)
{
    setenv("KX_STARTUP_SEED_DIR", dir, 1);
    Machine m;
    m.SetUp();
    m.Members(3);
    m.Boot();
    if (m.Create({KX_LEVEL_MIRROR, 1, 2, 100, admin::Ids(0xD00, 2)}) != KX_STATUS_SUCCESS ||
        m.Create({KX_LEVEL_PARITY, 1, 3, 100, admin::Ids(0xD00, 3)}) != KX_STATUS_SUCCESS) {
        std::fprintf(stderr, "the seed arrays were refused\n");
        std::exit(1);
    }
    m.TearDown();
    // The same disks read again by a rescan after the start-up, shut down at the end, with
    // every second disk carrying the id of the one before it, and with the report changed.
    std::vector<std::vector<uint8_t>> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::vector<uint8_t> bytes(entry.file_size());
        FILE* f = std::fopen(entry.path().c_str(), "rb");
        const bool read =
            f != nullptr && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f != nullptr) {
            std::fclose(f);
        }
        if (read && !bytes.empty() && (bytes[0] & 0x62) == 0) {
            seeds.push_back(bytes);
        }
    }
    for (std::vector<uint8_t>& bytes : seeds) {
        const uint8_t plain = bytes[0];
        for (uint8_t variant : {0x02, 0x40, 0x20}) {
            bytes[0] = uint8_t(plain | variant);
            kxfuzz::WriteSeedFile(dir, std::string(bytes.begin(), bytes.end()), bytes);
        }
        // A report that claims more bytes than it holds (its total size's second byte).
        bytes[0] = uint8_t(plain | 1);
        bytes.insert(bytes.end(), {3, 0, 25, 0, 0x40});
        kxfuzz::WriteSeedFile(dir, std::string(bytes.begin(), bytes.end()), bytes);
    }
}

void Lay(uint8_t* at, const std::vector<uint8_t>& bytes)
{
    if (!bytes.empty()) {
        std::memcpy(at, bytes.data(), bytes.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::StopAtFirstFailure();
    kxtest::CoreFixture::diskRecycler = new kxtest::CoreFixture::DiskRecycler();
    if (const char* dir = std::getenv("KX_FUZZ_SEEDS")) {
        WriteSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    Machine m;
    m.SetUp();
    const uint8_t machineChoices = in.Take<uint8_t>();
    const uint16_t disks = uint16_t(1 + ((machineChoices >> 2) & 7));
    for (uint16_t d = 0; d < disks; ++d) {
        const uint8_t choices = in.Take<uint8_t>();
        const bool is4K = (choices & 0x80) != 0;
        m.Member(uint16_t(10 + d), 0xD00 + d, is4K);
        kxtest::FakeDisk& disk = *m.fx.Disk(uint16_t(10 + d));
        const KX_DISK_LAYOUT& layout = KX_DiskLayout(is4K);
        uint8_t* meta = disk.Sector(layout.MetadataLba);
        uint8_t* commit = disk.Sector(layout.CommitLba);
        Lay(disk.Sector(0), in.Block(512));
        Lay(meta, in.Block(512));
        if ((machineChoices & 0x20) != 0 && d % 2 == 1) {
            // A second disk of one id: the conflict readers' case.
            kxtest::FakeDisk& before = *m.fx.Disk(uint16_t(9 + d));
            const uint8_t* other =
                before.Sector(KX_DiskLayout(before.sectorSize == 4096).MetadataLba);
            std::memcpy(meta + offsetof(KX_METADATA_SECTOR, DeviceID),
                        other + offsetof(KX_METADATA_SECTOR, DeviceID), sizeof(uint64_t));
        }
        Lay(commit, in.Block(512));
        std::vector<uint8_t> packet = in.Block(16384);
        // The packet goes where the commit says when that is in the ring, else at its start.
        // (In 64 bits: an offset near 2^32 must not wrap past the check.)
        uint32_t offset = KX_LoadLe32(commit + 8);
        const uint64_t packetSectors = (packet.size() + disk.sectorSize - 1) / disk.sectorSize;
        if (offset < layout.RingStart ||
            uint64_t{offset} + std::max<uint64_t>(packetSectors, 1) > layout.RingEnd) {
            offset = uint32_t(layout.RingStart);
        }
        uint8_t* p = disk.Sector(offset);
        Lay(p, packet);
        if ((choices & 4) == 0 && packet.size() >= KX_CONFIG_PACKET_HEADER_BYTES) {
            const uint32_t total = KX_LoadLe32(p + 24);
            if (total >= KX_CONFIG_PACKET_CHECKSUM_START && total <= packet.size()) {
                KX_StoreLe64(p, KX_MetaChecksum(p + KX_CONFIG_PACKET_CHECKSUM_START,
                                                total - KX_CONFIG_PACKET_CHECKSUM_START));
            }
        }
        if ((choices & 8) == 0 && packet.size() >= KX_CONFIG_PACKET_HEADER_BYTES) {
            KX_StoreLe32(commit + 8, offset);
            KX_StoreLe32(commit + 12, KX_LoadLe32(p + 24));
            KX_StoreLe64(commit + 16, KX_LoadLe64(p));
        }
        if ((choices & 1) == 0) {
            KX_StoreLe64(meta + offsetof(KX_METADATA_SECTOR, BootRecordChecksum),
                         KX_MetaChecksum(disk.Sector(0), disk.sectorSize));
            Seal(meta);
        }
        if ((choices & 2) == 0) {
            Seal(commit);
        }
        if ((choices & 0x10) != 0) {
            disk.InjectError(layout.CommitLba, 1, KX_STATUS_MEDIUM_ERROR);
        }
        if ((choices & 0x20) != 0) {
            disk.InjectError(offset, std::max<uint64_t>(packetSectors, 1), KX_STATUS_MEDIUM_ERROR);
        }
        if ((choices & 0x40) != 0) {
            disk.InjectError(layout.MetadataLba, 1, KX_STATUS_MEDIUM_ERROR);
        }
    }
    m.buses[0].report = discovery::BuildReport(m.table);
    // Changes of single bytes keep the rest of the report's structure for the parser to walk.
    std::vector<uint8_t>& report = m.buses[0].report;
    const std::vector<uint8_t> patches = in.Block(3 * 64);
    if ((machineChoices & 1) != 0 && !report.empty()) {
        for (size_t i = 0; i + 3 <= patches.size(); i += 3) {
            report[(patches[i] | patches[i + 1] << 8) % report.size()] = patches[i + 2];
        }
    }
    auto settle = [&m] {
        for (uint32_t round = 0; round < 100 && m.fx.PendingTimers() != 0; ++round) {
            m.fx.AdvanceMs(1000);
            m.fx.Drain();
        }
    };
    m.Run(KX_ConfigInit);
    settle();
    if ((machineChoices & 2) != 0) {
        // The running configuration reads the same disks again.
        m.Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); });
        settle();
    }
    if ((machineChoices & 0x40) != 0) {
        m.Run(KX_ConfigShutdown);
        settle();
    }
    m.TearDown();
    return 0;
}
