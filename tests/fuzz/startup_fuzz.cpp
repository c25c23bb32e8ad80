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
//   u16 offset and u8 value; then the battery-backed configuration memory: u8 choices (bit 0:
//   the machine has it; bit 1 the commit copy, bit 2 the packet checksum left unsealed; bit 3
//   the copy not tied to the packet), u16 + bytes of the commit copy, u16 + bytes of the packet
//   (the input may end before: no such memory); u8 controller records, u16 auxiliary records
//   (below 1024) and u32 the first auxiliary record's id in the report; then the management
//   channel's commands after the start-up: u8 choices (bit 0: initialise disks, bit 1: set a
//   drive feature on them, bit 2: the initialisation only clears), u8 the disks (bits 0-6: the
//   start-up's disks in the order found; bit 7: one it did not find), u32 the feature (below
//   0x4000: one of the features the command knows, by index), u8 what the drives report of
//   their write caches (bits 0-1 of the disks of even position, bits 2-3 of the others: none,
//   on, off, not to be controlled).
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
#include "kx_config_store.h"
#include "kx_init.h"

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
        // The battery-backed memory holding the first disk's commit and packet: beside the
        // disks, and alone with every disk's commit unreadable (the copy stands in), sound and
        // with its copy damaged.
        bytes[0] = plain;
        std::vector<uint8_t> commit, packet;
        std::vector<size_t> diskChoices;
        size_t at = 1;
        auto block = [&bytes, &at](std::vector<uint8_t>* out) {
            if (at + 2 > bytes.size()) {
                at = bytes.size();
                return;
            }
            const size_t n =
                std::min<size_t>(bytes[at] | bytes[at + 1] << 8, bytes.size() - at - 2);
            if (out != nullptr) {
                out->assign(bytes.begin() + long(at + 2), bytes.begin() + long(at + 2 + n));
            }
            at += 2 + n;
        };
        for (uint32_t d = 0; d < 1u + ((plain >> 2) & 7) && at < bytes.size(); ++d) {
            diskChoices.push_back(at++);
            block(nullptr);
            block(nullptr);
            block(d == 0 ? &commit : nullptr);
            block(d == 0 ? &packet : nullptr);
        }
        // The disks and the report's changes, without what follows them.
        std::vector<uint8_t> base = bytes;
        if (at == bytes.size()) {
            base.insert(base.end(), {0, 0}); // no change of the report
        } else {
            block(nullptr);
            base.resize(at);
        }
        if (!packet.empty() && commit.size() > 64) {
            std::vector<uint8_t> nv = {1};
            for (const std::vector<uint8_t>* b : {&commit, &packet}) {
                nv.push_back(uint8_t(b->size()));
                nv.push_back(uint8_t(b->size() >> 8));
                nv.insert(nv.end(), b->begin(), b->end());
            }
            for (uint8_t variant : {0, 1, 2}) {
                std::vector<uint8_t> v = base;
                v.insert(v.end(), nv.begin(), nv.end());
                if (variant != 0) {
                    for (size_t c : diskChoices) {
                        v[c] |= 0x10;
                    }
                }
                if (variant == 2) {
                    v[base.size()] |= 2;
                    v[base.size() + 3 + offsetof(KX_NV_COMMIT_COPY, CommitCount)] ^= 0xFF;
                }
                kxfuzz::WriteSeedFile(dir, std::string(v.begin(), v.end()), v);
            }
        }
        // Controller and auxiliary records in the report: a few, and so many that the report
        // does not fit the bus's first buffer.
        for (const std::vector<uint8_t>& shape :
             {std::vector<uint8_t>{5, 3, 0, 0, 1, 0, 0}, {70, 0x20, 0x03, 0, 2, 0, 0}}) {
            std::vector<uint8_t> v = base;
            v.insert(v.end(), {0, 0, 0, 0, 0});
            v.insert(v.end(), shape.begin(), shape.end());
            kxfuzz::WriteSeedFile(dir, std::string(v.begin(), v.end()), v);
        }
        // The management channel after the start-up: every disk found initialised (wiped, and
        // only cleared), and a drive feature set on each, beside one no start-up found.
        for (const std::vector<uint8_t>& command : {std::vector<uint8_t>{1, 0x7F, 0, 0, 0, 0},
                                                    {5, 0xFF, 0, 0, 0, 0},
                                                    {2, 0xFF, 0, 0, 0, 0},
                                                    {2, 0x7F, 1, 0, 0, 0},
                                                    {2, 0x7F, 8, 0, 0, 0},
                                                    {3, 0x01, 4, 0, 0, 0},
                                                    {0, 0, 0, 0, 0, 0, 0x09},
                                                    {1, 0x7F, 0, 0, 0, 0, 0x06},
                                                    {2, 0x7F, 8, 0, 0, 0, 0x0F}}) {
            std::vector<uint8_t> v = base;
            v.insert(v.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            v.insert(v.end(), command.begin(), command.end());
            kxfuzz::WriteSeedFile(dir, std::string(v.begin(), v.end()), v);
        }
        // A report that claims more bytes than it holds (its total size's second byte).
        bytes[0] = uint8_t(plain | 1);
        bytes.insert(bytes.end(), {3, 0, 25, 0, 0x40});
        kxfuzz::WriteSeedFile(dir, std::string(bytes.begin(), bytes.end()), bytes);
    }
}

// The configuration's battery-backed memory: a commit copy at 512 naming a packet in the ring
// at 64 KiB, as the configuration update leaves them.
constexpr uint32_t kNvBytes = 256 * 1024;
std::vector<uint8_t>* nvMemory = nullptr;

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
    nvMemory = new std::vector<uint8_t>(kNvBytes);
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
    const std::vector<uint8_t> patches = in.Block(3 * 64);
    const uint8_t nvChoices = in.Take<uint8_t>();
    const std::vector<uint8_t> nvCommit = in.Block(512);
    const std::vector<uint8_t> nvPacket = in.Block(16384);
    if ((nvChoices & 1) != 0) {
        std::vector<uint8_t>& nv = *nvMemory;
        std::fill(nv.begin(), nv.end(), 0);
        uint8_t* copy = nv.data() + KX_NV_COMMIT_COPY_OFFSET_512;
        uint8_t* p = nv.data() + KX_NV_PACKET_RING_OFFSET;
        Lay(copy, nvCommit);
        Lay(p, nvPacket);
        const uint32_t total = nvPacket.size() >= KX_CONFIG_PACKET_HEADER_BYTES
                                   ? KX_LoadLe32(p + 24)
                                   : uint32_t(nvPacket.size());
        if ((nvChoices & 4) == 0 && total >= KX_CONFIG_PACKET_CHECKSUM_START &&
            total <= nvPacket.size()) {
            KX_StoreLe64(p, KX_MetaChecksum(p + KX_CONFIG_PACKET_CHECKSUM_START,
                                            total - KX_CONFIG_PACKET_CHECKSUM_START));
        }
        if ((nvChoices & 8) == 0) {
            KX_StoreLe32(copy + offsetof(KX_NV_COMMIT_COPY, PacketOffset),
                         KX_NV_PACKET_RING_OFFSET / KX_SECTOR_BYTES_512);
            KX_StoreLe32(copy + offsetof(KX_NV_COMMIT_COPY, PacketSize), total);
            KX_StoreLe64(copy + offsetof(KX_NV_COMMIT_COPY, CommittedChecksum), KX_LoadLe64(p));
        }
        if ((nvChoices & 2) == 0) {
            Seal(copy);
        }
        KX_ConfigNvRegion.Size = kNvBytes;
        KX_ConfigNvRegion.Base = reinterpret_cast<uintptr_t>(nv.data());
        KX_ConfigNvRegion.MemoryId = 30;
        // What the boot's check of the memory finds.
        KX_NvCommitValid = KX_CheckConfigCommit(copy) != 0 ? 1 : 0;
    }
    // The report's controller and auxiliary records; enough of them take the report past the
    // bus's first buffer, and the scan asks again with a larger one.
    const uint8_t controllers = in.Take<uint8_t>();
    const uint16_t auxes = uint16_t(in.Take<uint16_t>() % 1024);
    const uint32_t firstAux = in.Take<uint32_t>();
    const uint8_t commands = in.Take<uint8_t>();
    const uint8_t chosen = in.Take<uint8_t>();
    uint32_t subCode = in.Take<uint32_t>();
    // What the drives say of their write caches (even disks, odd disks): the start-up applies
    // a drive's default to a disk it leaves out of the arrays.
    const uint8_t caches = in.Take<uint8_t>();
    constexpr uint32_t kCacheFlags[] = {0, KX_DRIVE_FLAG_CACHE_ON_A, KX_DRIVE_FLAG_CACHE_OFF,
                                        KX_DRIVE_FLAG_NO_CACHE_CONTROL};
    for (size_t i = 0; i < m.table.size(); ++i) {
        if (m.table[i].type == 0) {
            m.table[i].driveFlags |= kCacheFlags[(caches >> (i % 2 == 0 ? 0 : 2)) & 3];
        }
    }
    m.buses[0].report = discovery::BuildReport(m.table, controllers, auxes, firstAux);
    // Changes of single bytes keep the rest of the report's structure for the parser to walk.
    std::vector<uint8_t>& report = m.buses[0].report;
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
    // The management channel on what the start-up found: disks of any state initialised
    // (write command 4) and their drive features set (write command 29).
    if ((commands & 3) != 0) {
        std::vector<KX_MGMT_DEVICE_ID> ids;
        KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
        for (uint32_t i = 0; d != nullptr && i < KX_PhysicalDeviceCount && i < 7;
             ++i, d = d->Next) {
            if ((chosen >> i & 1) != 0) {
                KX_MGMT_DEVICE_ID id{};
                id.DeviceID = d->Id.DeviceID;
                id.DeviceHandle = d->Id.DeviceHandle;
                ids.push_back(id);
            }
        }
        if ((chosen & 0x80) != 0) {
            // A disk no start-up found.
            KX_MGMT_DEVICE_ID id{};
            id.DeviceID = 0xBADD15C;
            id.DeviceHandle.Internal = 0x77;
            ids.push_back(id);
        }
        std::vector<uint8_t> packet(0x10000, 0);
        if ((commands & 1) != 0) {
            KX_StoreLe32(packet.data(), KX_CMD_INITIALIZE_DEVICE);
            KX_StoreLe32(packet.data() + 36, uint32_t(ids.size()));
            KX_StoreLe32(packet.data() + 40, (commands >> 2) & 1);
            std::copy(ids.begin(), ids.end(),
                      reinterpret_cast<KX_MGMT_DEVICE_ID*>(packet.data() + 44));
            KX_IOC* ioc = m.fx.GetIoc();
            ioc->pReadConfigStruct = packet.data();
            m.Run(KX_InitializeDevices, ioc);
            settle();
        }
        if ((commands & 2) != 0) {
            constexpr uint32_t kFeatures[] = {
                KX_FEATURE_WRITE_CACHE_ON,  KX_FEATURE_WRITE_CACHE_OFF, KX_FEATURE_LOOKAHEAD_ON,
                KX_FEATURE_LOOKAHEAD_OFF,   KX_FEATURE_FLUSH_CACHE,     KX_FEATURE_PORT_OPTION_ON,
                KX_FEATURE_PORT_OPTION_OFF, KX_FEATURE_LIST_AT_56,      KX_FEATURE_DEFAULT_POLICY};
            if (subCode < 0x4000) {
                subCode = kFeatures[subCode % std::size(kFeatures)];
            }
            std::fill(packet.begin(), packet.end(), 0);
            const uint32_t list = subCode == KX_FEATURE_LIST_AT_56 ? 56 : 40;
            KX_StoreLe32(packet.data(), KX_CMD_MANAGE_PHYSICAL_DEVICE);
            KX_StoreLe32(packet.data() + 32, subCode);
            KX_StoreLe32(packet.data() + 36, uint32_t(ids.size()));
            std::copy(ids.begin(), ids.end(),
                      reinterpret_cast<KX_MGMT_DEVICE_ID*>(packet.data() + list));
            KX_IOC* ioc = m.fx.GetIoc();
            ioc->pReadConfigStruct = packet.data();
            m.Run(KX_UpdateDeviceFeature, ioc);
            settle();
        }
    }
    if ((machineChoices & 0x40) != 0) {
        m.Run(KX_ConfigShutdown);
        settle();
    }
    m.TearDown();
    KX_ConfigNvRegion = KX_CONFIG_NV_REGION{};
    KX_NvCommitValid = 0;
    return 0;
}
