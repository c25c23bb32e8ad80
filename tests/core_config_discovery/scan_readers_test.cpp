// Disk scan readers over in-memory disks written in the stored formats: which disks are
// members, their ids, flags and usable capacity, damaged and hostile sectors, and the
// reserved-area transfer's bounds.
#include <cstring>
#include <set>

#include "discovery_fixture.h"

namespace discovery {
namespace {

constexpr uint64_t MiB = 2048;

struct Readers : DiscoveryTest {
    void SetUp() override
    {
        UseBuses(1);
    }
    void TearDown() override
    {
        ExpectClean();
    }
    // A disk as the bus scan leaves it: type and id from the report (0), route of bus 1.
    KX_CORE_PHYSICAL_DEVICE* Reported(uint16_t device, uint64_t capacity = 4096 * MiB,
                                      bool is4K = false)
    {
        KX_CORE_PHYSICAL_DEVICE* disk = AddRecord(0, device, 1, capacity, is4K);
        disk->Type = 0;
        disk->State = 0;
        return disk;
    }
    uint32_t WritesTo(uint16_t device) const
    {
        uint32_t n = 0;
        for (const kxtest::BusIssue& issue : fx.busIssues) {
            n += issue.device == device && (issue.flags & KX_IOC_FLAG_WRITE) != 0 ? 1 : 0;
        }
        return n;
    }
};

TEST_F(Readers, MetadataDecidesMembersIdsAndFlags)
{
    KX_CORE_PHYSICAL_DEVICE* member = Reported(10);
    WriteMember(Disk(10), {.diskId = 0xD10, .diskFlags = 0x1F, .spareFlags = 0x100});
    KX_CORE_PHYSICAL_DEVICE* old = Reported(11);
    WriteMember(Disk(11), {.diskId = 0xD11, .diskFlags = 0x1});
    KX_CORE_PHYSICAL_DEVICE* noId = Reported(12);
    WriteMember(Disk(12), {.diskId = 0});
    KX_CORE_PHYSICAL_DEVICE* blank = Reported(13);
    Disk(13);
    KX_CORE_PHYSICAL_DEVICE* damaged = Reported(14);
    WriteMember(Disk(14), {.diskId = 0xD14});
    Disk(14).Sector(KX_METADATA_LBA_512)[100] ^= 0x5A; // the checksum no longer matches
    KX_CORE_PHYSICAL_DEVICE* failing = Reported(15);
    Disk(15).InjectError(KX_METADATA_LBA_512, 1, KX_STATUS_MEDIUM_ERROR);
    member->DiskFlags = 0x00400000; // reported half, kept

    EXPECT_EQ(Run(KX_ReadMetaData), KX_STATUS_SUCCESS);

    EXPECT_EQ(member->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(member->Id.DeviceID, 0xD10u);
    EXPECT_EQ(member->DiskFlags, 0x0040001Fu);
    EXPECT_EQ(member->SpareFlags, 0x100u);
    EXPECT_EQ(member->State, KX_PD_STATE_ONLINE);
    EXPECT_EQ(member->BootRecordChecksum, KX_MetaChecksum(Disk(10).Sector(0), 512));
    EXPECT_EQ(WritesTo(10), 0u);

    // A sector this version has not read yet is marked and written back, once.
    EXPECT_EQ(old->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(WritesTo(11), 1u);
    const KX_METADATA_SECTOR rewritten = ReadMetadata(Disk(11));
    EXPECT_EQ(rewritten.DiskFlags, 0x5u);
    EXPECT_EQ(KX_CheckMetaData(Disk(11).Sector(KX_METADATA_LBA_512)), 1u);

    // Id 0: a fresh id in memory only.
    EXPECT_EQ(noId->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_NE(noId->Id.DeviceID, 0u);
    EXPECT_EQ(ReadMetadata(Disk(12)).DeviceID, 0u);

    EXPECT_EQ(blank->Type, KX_PD_TYPE_UNKNOWN);
    EXPECT_NE(blank->DiskFlags & KX_DISK_FLAG_READ_BY_THIS_VERSION, 0u);
    EXPECT_EQ(blank->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER, 0u);

    // Our signature with a bad checksum: never a pass-through disk, and reported.
    EXPECT_EQ(damaged->Type, KX_PD_TYPE_UNKNOWN);
    EXPECT_NE(damaged->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER, 0u);
    EXPECT_EQ(EventCount(KX_EVENT_DISK_METADATA_DAMAGED), 1u);

    EXPECT_EQ(failing->Type, 0u);
    EXPECT_EQ(failing->State, KX_PD_STATE_OFFLINE);
    EXPECT_EQ(KX_PhysicalMetadataCount, 3u);

    // The next start writes nothing.
    EXPECT_EQ(Run(KX_ReadMetaData), KX_STATUS_SUCCESS);
    EXPECT_EQ(WritesTo(11), 1u);
}

// The metadata checksum covers the first 512 bytes of a sector of any size: a 4K sector this
// version marks and writes back must still check with whatever its bytes past 512 hold.
TEST_F(Readers, AMarkedFourKMetadataSectorChecksAtTheNextStart)
{
    KX_CORE_PHYSICAL_DEVICE* disk = Reported(10, 4096 * MiB, true);
    WriteMember(Disk(10, true), {.diskId = 0xD10, .diskFlags = 0x1});
    uint8_t* sector = Disk(10).Sector(KX_METADATA_LBA_4K);
    uint32_t noise = 12345;
    for (uint32_t i = 512; i < 4096; ++i) {
        noise = noise * 1103515245 + 12345;
        sector[i] = uint8_t(noise >> 16);
    }
    ASSERT_EQ(KX_CheckMetaData(sector), 1u);

    EXPECT_EQ(Run(KX_ReadMetaData), KX_STATUS_SUCCESS);
    ASSERT_EQ(WritesTo(10), 1u);
    EXPECT_EQ(ReadMetadata(Disk(10)).DiskFlags, 0x5u);
    EXPECT_EQ(KX_CheckMetaData(sector), 1u);

    // The next start takes it as a member again and writes nothing.
    EXPECT_EQ(Run(KX_ReadMetaData), KX_STATUS_SUCCESS);
    EXPECT_EQ(disk->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(disk->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER, 0u);
    EXPECT_EQ(WritesTo(10), 1u);
}

TEST_F(Readers, TwoDisksWithOneIdAreBothMarked)
{
    KX_CORE_PHYSICAL_DEVICE* a = Reported(10);
    KX_CORE_PHYSICAL_DEVICE* b = Reported(11);
    KX_CORE_PHYSICAL_DEVICE* c = Reported(12);
    WriteMember(Disk(10), {.diskId = 0xAB});
    WriteMember(Disk(11), {.diskId = 0xAB});
    WriteMember(Disk(12), {.diskId = 0xAC});
    Run(KX_ReadMetaData);
    EXPECT_NE(a->ConfigFlags & KX_PD_CONFIG_DUPLICATE_ID, 0u);
    EXPECT_NE(b->ConfigFlags & KX_PD_CONFIG_DUPLICATE_ID, 0u);
    EXPECT_EQ(c->ConfigFlags & KX_PD_CONFIG_DUPLICATE_ID, 0u);
}

TEST_F(Readers, AFailedReadWhileControllersChangeLeavesTheStateUnknown)
{
    KX_CORE_PHYSICAL_DEVICE* disk = Reported(10);
    Disk(10).SetOffline();
    KX_NvmeRemovalPending = 1;
    Run(KX_ReadMetaData);
    EXPECT_EQ(disk->State, 0u);
    KX_NvmeRemovalPending = 0;
    KX_HW_RescanActive = 1;
    Run(KX_ReadMBR);
    EXPECT_EQ(disk->State, 0u);
    KX_HW_RescanActive = 0;
}

// Usable capacity, by an independent formula: 512 MiB reserved, the rest in whole 128 MiB; a
// disk no larger than the reserved area holds no array data at all.
uint64_t ModelUsable(uint64_t mib)
{
    return mib <= 512 ? 0 : (512 + (mib - 512) / 128 * 128) * MiB;
}

TEST_F(Readers, BootRecordKeepsMembersAndSetsTheirUsableCapacity)
{
    struct Case {
        uint64_t mib;
        bool is4K;
    };
    const std::vector<Case> cases = {{712, false}, {640, false}, {639, false}, {4096, false},
                                     {712, true},  {511, false}, {100, true},  {512, false},
                                     {512, true},  {513, false}, {513, true}};
    uint16_t device = 10;
    std::vector<KX_CORE_PHYSICAL_DEVICE*> disks;
    for (const Case& c : cases) {
        const uint64_t sectors = c.is4K ? c.mib * 256 : c.mib * MiB;
        disks.push_back(Reported(device, sectors, c.is4K));
        WriteMember(Disk(device, c.is4K), {.diskId = 0xE00u + device});
        ++device;
    }
    Run(KX_ReadMetaData);
    ASSERT_EQ(KX_PhysicalMetadataCount, cases.size());
    Run(KX_ReadMBR);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const uint64_t usable = ModelUsable(c.mib) / (c.is4K ? 8 : 1);
        if (usable == 0) {
            // Too small for any array data: neither a member nor a pass-through disk.
            EXPECT_EQ(disks[i]->Type, KX_PD_TYPE_UNKNOWN) << c.mib;
            EXPECT_NE(disks[i]->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER, 0u) << c.mib;
        } else {
            EXPECT_EQ(disks[i]->Type, KX_PD_TYPE_INITIALIZE) << c.mib;
            EXPECT_EQ(disks[i]->Capacity, usable) << c.mib << (c.is4K ? " 4K" : "");
        }
    }
    EXPECT_EQ(KX_PhysicalMetadataCount, cases.size() - 4);
}

// A member whose boot record cannot be read is offline and no longer counted among the
// disks that carry metadata.
TEST_F(Readers, AMemberWhoseBootRecordCannotBeReadIsNoLongerCounted)
{
    KX_CORE_PHYSICAL_DEVICE* kept = Reported(10);
    WriteMember(Disk(10), {.diskId = 0xA1});
    KX_CORE_PHYSICAL_DEVICE* failing = Reported(11);
    WriteMember(Disk(11), {.diskId = 0xA2});
    Run(KX_ReadMetaData);
    ASSERT_EQ(KX_PhysicalMetadataCount, 2u);
    Disk(11).InjectError(0, 1, KX_STATUS_MEDIUM_ERROR);
    Run(KX_ReadMBR);
    EXPECT_EQ(kept->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(failing->State, KX_PD_STATE_OFFLINE);
    EXPECT_EQ(KX_PhysicalMetadataCount, 1u);
}

TEST_F(Readers, BootRecordClassifiesOtherDisks)
{
    // A member whose boot record was replaced by another system's.
    KX_CORE_PHYSICAL_DEVICE* replaced = Reported(10);
    WriteMember(Disk(10), {.diskId = 0xA1});
    // A member written without a boot-record checksum keeps only with partition type 0x82.
    KX_CORE_PHYSICAL_DEVICE* zeroKept = Reported(11);
    WriteMember(Disk(11), {.diskId = 0xA2, .zeroBootChecksum = true});
    KX_CORE_PHYSICAL_DEVICE* zeroLost = Reported(12);
    WriteMember(Disk(12), {.diskId = 0xA3, .zeroBootChecksum = true});
    WritePartitionTable(Disk(12), 0x83);
    std::vector<KX_CORE_PHYSICAL_DEVICE*> foreign;
    const uint8_t types[] = {0x07, 0x0C, 0x83, 0x8C, 0x42};
    for (uint16_t i = 0; i < 5; ++i) {
        foreign.push_back(Reported(20 + i));
        WritePartitionTable(Disk(20 + i), types[i]);
    }
    KX_CORE_PHYSICAL_DEVICE* other = Reported(30);
    WritePartitionTable(Disk(30), 0xEE);
    KX_CORE_PHYSICAL_DEVICE* noSignature = Reported(31);
    WritePartitionTable(Disk(31), 0x07);
    Disk(31).Sector(0)[510] = 0;
    Run(KX_ReadMetaData);
    WritePartitionTable(Disk(10), 0x07);
    Run(KX_ReadMBR);

    EXPECT_EQ(replaced->Type, KX_PD_TYPE_LEGACY);
    EXPECT_EQ(zeroKept->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(zeroLost->Type, KX_PD_TYPE_LEGACY);
    for (KX_CORE_PHYSICAL_DEVICE* disk : foreign) {
        EXPECT_EQ(disk->Type, KX_PD_TYPE_LEGACY);
        EXPECT_EQ(disk->CommitSerialNumber, kHostSerial);
    }
    EXPECT_EQ(other->Type, KX_PD_TYPE_UNKNOWN);
    EXPECT_EQ(noSignature->Type, KX_PD_TYPE_UNKNOWN);
    EXPECT_EQ(KX_PhysicalMetadataCount, 1u);
}

TEST_F(Readers, DamagedMembersAreNeverLegacyDisks)
{
    KX_CORE_PHYSICAL_DEVICE* damaged = Reported(10);
    WriteMember(Disk(10), {.diskId = 0xA1});
    WritePartitionTable(Disk(10), 0x07);
    Disk(10).Sector(KX_METADATA_LBA_512)[200] ^= 1;
    Run(KX_ReadMetaData);
    Run(KX_ReadMBR);
    EXPECT_EQ(damaged->Type, KX_PD_TYPE_UNKNOWN);
    EXPECT_NE(damaged->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER, 0u);
}

TEST_F(Readers, ScanDiskRefreshesTheStates)
{
    KX_CORE_PHYSICAL_DEVICE* good = Reported(10);
    KX_CORE_PHYSICAL_DEVICE* smart = Reported(11);
    KX_CORE_PHYSICAL_DEVICE* bad = Reported(12);
    Disk(10);
    Disk(11);
    Disk(12).InjectError(KX_SCAN_DISK_LBA_512, 1, KX_STATUS_MEDIUM_ERROR);
    smart->State = KX_PD_STATE_SMART_ERROR;
    Run(KX_ScanDisk);
    EXPECT_EQ(good->State, KX_PD_STATE_ONLINE);
    EXPECT_EQ(smart->State, KX_PD_STATE_SMART_ERROR);
    EXPECT_EQ(bad->State, KX_PD_STATE_OFFLINE);
}

TEST_F(Readers, FlushAndSettingsReachEveryDiskButTheHost)
{
    Reported(10)->Type = KX_PD_TYPE_INITIALIZE;
    KX_CORE_PHYSICAL_DEVICE* legacy = Reported(11);
    legacy->Type = KX_PD_TYPE_LEGACY;
    KX_CORE_PHYSICAL_DEVICE* host = Reported(12);
    host->Type = KX_PD_TYPE_CORE;
    KX_PhysicalDiskCount -= 1;
    Run(KX_FlushCacheAllPhysicalDevice);
    Run(KX_UpdateAllPhysicalDeviceFeatures);
    EXPECT_EQ(kxtest::doubles.calls,
              (std::vector<std::string>{"DiskFlush:10", "DiskFlush:11", "RestoreSettings:10",
                                        "RestoreSettings:11"}));
    EXPECT_EQ(legacy->DiskFlags & 0x18, 0x18u);
}

TEST_F(Readers, ReservedAreaTransfersStayInsideTheReservedArea)
{
    struct Case {
        uint64_t lba;
        uint32_t sectors;
        uint16_t device;
        uint32_t status;
    };
    Disk(10);
    const std::vector<Case> cases = {
        {0, 1, 10, KX_STATUS_SUCCESS},
        {0x5FFF, 1, 10, KX_STATUS_SUCCESS},
        {0xFFFFF, 1, 10, KX_STATUS_INVALID_PARAMETER}, // must end below the first data sector
        {0xFFF00, 0x100, 10, KX_STATUS_INVALID_PARAMETER},
        {0x100000, 1, 10, KX_STATUS_INVALID_PARAMETER},
        {0, 1, 0, KX_STATUS_INVALID_PARAMETER},
    };
    EXPECT_EQ(Run(KX_ReservedAreaIo), KX_STATUS_NO_DEVICE);
    Reported(10);
    uint8_t sector[512];
    for (const Case& c : cases) {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = c.device;
        ioc->Route = 1;
        ioc->Lba = c.lba;
        ioc->SectorCount = c.sectors;
        ioc->Flags = KX_IOC_FLAG_READ;
        ioc->Chunk.EntryCount = 1;
        ioc->Chunk.MemoryId = kxtest::kCpuMemoryId;
        ioc->Chunk.Entry[0] = {reinterpret_cast<uint64_t>(sector), 512};
        EXPECT_EQ(Run(KX_ReservedAreaIo, ioc), c.status) << std::hex << c.lba;
    }
}

} // namespace
} // namespace discovery
