// Start-up over member disks whose stored sectors are any bytes: the controller's device
// report, each disk's boot record checksum, metadata sector, commit sector and the packet the
// commit names go through the bus scan, the disk readers, the commit readers and the packet
// parser, and the configuration that results is committed (and, if the input says, read again
// by a rescan). Checksums are sealed after the mutation (each choice can leave one as it came),
// so that the readers get past them. Start-up ends with a status, and everything it made can be
// given back.
//
// Input: u8 report choice (bit 0: bytes laid over the device report; bit 1: a rescan follows the
//   start-up), for each of three disks
//   u8 choices (bit 0 metadata, bit 1 commit, bit 2 packet checksum left unsealed; bit 3 the
//   commit not tied to the packet), u16 + bytes of the metadata sector, u16 + bytes of the
//   commit sector, u16 + bytes of the packet; then u16 + bytes over the report.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin_fixture.h"
#include "fuzz_support.h"
#include "kx_checksum.h"
#include "kx_config_format.h"

namespace {

constexpr uint16_t kDisks = 3;

class Machine : public admin::AdminTest {
  public:
    void TestBody() override {}
};

const KX_DISK_LAYOUT& Layout()
{
    return KX_DiskLayout(false);
}

void Seal(uint8_t* sector)
{
    KX_StoreLe64(sector, KX_MetaChecksum(sector + 8, 512 - 8));
}

// A machine whose disks hold what its own configuration update wrote: a mirror and a RAID5.
void WriteSeeds(const char* dir)
{
    std::vector<uint8_t> seed = {0};
    {
        Machine m;
        m.SetUp();
        m.Members(kDisks);
        m.Boot();
        if (m.Create({KX_LEVEL_MIRROR, 1, 2, 100, admin::Ids(0xD00, 2)}) != KX_STATUS_SUCCESS ||
            m.Create({KX_LEVEL_PARITY, 1, 3, 100, admin::Ids(0xD00, 3)}) != KX_STATUS_SUCCESS) {
            std::fprintf(stderr, "the seed arrays were refused\n");
            std::exit(1);
        }
        auto put = [&seed](const uint8_t* bytes, size_t n) {
            seed.push_back(uint8_t(n));
            seed.push_back(uint8_t(n >> 8));
            seed.insert(seed.end(), bytes, bytes + n);
        };
        for (uint16_t d = 0; d < kDisks; ++d) {
            kxtest::FakeDisk& disk = *m.fx.Disk(10 + d);
            seed.push_back(0);
            put(disk.Sector(Layout().MetadataLba), 512);
            const uint8_t* commit = disk.Sector(Layout().CommitLba);
            put(commit, 512);
            const uint32_t offset = KX_LoadLe32(commit + 8);
            const uint32_t size = KX_LoadLe32(commit + 12);
            put(disk.Sector(offset), std::min<uint32_t>(size, 16384));
        }
        m.TearDown();
    }
    FILE* f = std::fopen((std::string(dir) + "/mirror-and-raid5").c_str(), "wb");
    if (f == nullptr) {
        std::exit(1);
    }
    std::fwrite(seed.data(), 1, seed.size(), f);
    std::fclose(f);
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
    m.Members(kDisks);
    const uint8_t reportChoice = in.Take<uint8_t>();
    const KX_DISK_LAYOUT& layout = Layout();
    for (uint16_t d = 0; d < kDisks; ++d) {
        kxtest::FakeDisk& disk = *m.fx.Disk(10 + d);
        const uint8_t choices = in.Take<uint8_t>();
        uint8_t* meta = disk.Sector(layout.MetadataLba);
        uint8_t* commit = disk.Sector(layout.CommitLba);
        Lay(meta, in.Block(512));
        Lay(commit, in.Block(512));
        std::vector<uint8_t> packet = in.Block(16384);
        // The packet goes where the commit says when that is in the ring, else at its start.
        // (In 64 bits: an offset near 2^32 must not wrap past the check.)
        uint32_t offset = KX_LoadLe32(commit + 8);
        if (offset < layout.RingStart || uint64_t{offset} + 32 > layout.RingEnd) {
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
                         KX_MetaChecksum(disk.Sector(0), 512));
            Seal(meta);
        }
        if ((choices & 2) == 0) {
            Seal(commit);
        }
    }
    m.buses[0].report = discovery::BuildReport(m.table);
    std::vector<uint8_t> over = in.Block(m.buses[0].report.size());
    if ((reportChoice & 1) != 0) {
        Lay(m.buses[0].report.data(), over);
    }
    auto settle = [&m] {
        for (uint32_t round = 0; round < 100 && m.fx.PendingTimers() != 0; ++round) {
            m.fx.AdvanceMs(1000);
            m.fx.Drain();
        }
    };
    m.Run(KX_ConfigInit);
    settle();
    if ((reportChoice & 2) != 0) {
        // The running configuration reads the same disks again.
        m.Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); });
        settle();
    }
    m.TearDown();
    return 0;
}
