// Finding the arrays end to end: arrays of every level, in both sector forms, are committed
// to member disks by the configuration update, the machine restarts, and start-up finds them
// again from what the disks hold, checked against a model kept by the test; then the same
// with disks in another bus order, a member missing, a stale member, two disks with one id,
// a damaged packet copy and a damaged commit.
#include <array>
#include <cstring>
#include <map>

#include "arrays_fixture.h"
#include "cmn/kx_hw_cmn.h"

namespace discovery {
namespace {

TEST_F(Arrays, ACleanMachineFindsEveryArrayAgain)
{
    CleanMachine();
    PowerOff();
    Boot();
    for (const ArrayModel& m : model) {
        ExpectArray(m, KX_LD_STATE_NORMAL);
    }
    EXPECT_EQ(LegacyDevices(), 0u);
    EXPECT_EQ(EventCount(KX_EVENT_DEVICE_CRITICAL) + EventCount(KX_EVENT_DEVICE_OFFLINE), 0u);
}

TEST_F(Arrays, TheSameDisksInAnotherBusOrderUnderOtherNumbers)
{
    CleanMachine();
    PowerOff();
    // Every drive answers under another number, and the report lists them backwards.
    for (ReportDisk& d : table) {
        Disk(d.device + 30, d.is4K).bytes = fx.Disk(d.device)->bytes;
        d.device += 30;
        d.port = static_cast<char>('0' + d.device % 10);
    }
    std::reverse(table.begin(), table.end());
    Boot();
    for (const ArrayModel& m : model) {
        ExpectArray(m, KX_LD_STATE_NORMAL);
    }
    EXPECT_EQ(KX_Element(Found(model[0]), 0, 0)->Disk.DeviceHandle.Internal, 40u);
}

TEST_F(Arrays, AMissingMemberLeavesItsArrayDegradedOrOffline)
{
    CleanMachine();
    PowerOff();
    // One member of the RAID1 and one of the stripe are gone.
    table.erase(
        std::remove_if(table.begin(), table.end(),
                       [](const ReportDisk& d) { return d.device == 11 || d.device == 16; }),
        table.end());
    Boot();
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    const KX_CORE_LOGICAL_ELEMENT* missing = KX_Element(Found(model[0]), 0, 1);
    EXPECT_NE(missing->Flags & KX_ELEMENT_OFFLINE, 0u);
    EXPECT_GE(missing->Disk.DeviceHandle.Internal, 0x8000u);
    ExpectArray(model[2], KX_LD_STATE_OFFLINE);
    ExpectArray(model[1], KX_LD_STATE_NORMAL);
    EXPECT_EQ(EventCount(KX_EVENT_DEVICE_CRITICAL), 1u);
    EXPECT_EQ(EventCount(KX_EVENT_DEVICE_OFFLINE), 1u);
}

// An update writes its packet to every member before the first commit: a power failure among
// the commits leaves members with the new packet in their rings and the previous commit. They
// missed nothing but the commit and rejoin at the new generation (a RAID5 and a 4096-byte
// mirror here); a member that missed the packet too stays out (the test after this one).
TEST_F(Arrays, AMemberThatMissedOnlyItsCommitRejoinsAtTheNewGeneration)
{
    CleanMachine();
    struct Cut {
        uint16_t device;
        uint64_t lba;
    };
    const Cut cuts[] = {{13, 20481}, {14, 20481}, {21, 2561}};
    std::map<uint16_t, std::vector<uint8_t>> before;
    for (const Cut& c : cuts) {
        kxtest::FakeDisk* d = fx.Disk(c.device);
        before[c.device].assign(d->Sector(c.lba), d->Sector(c.lba) + d->sectorSize);
    }
    Commit();
    for (const Cut& c : cuts) {
        kxtest::FakeDisk* d = fx.Disk(c.device);
        std::copy(before[c.device].begin(), before[c.device].end(), d->Sector(c.lba));
    }
    for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot == 0 ? "the boot after the cut" : "the boot after that");
        PowerOff();
        Boot();
        for (const ArrayModel& m : model) {
            ExpectArray(m, KX_LD_STATE_NORMAL);
        }
        for (uint64_t id : {0xD13, 0xD14, 0xD21}) {
            EXPECT_EQ(ById(id)->ConfigFlags & KX_PD_CONFIG_OLDER_GENERATION, 0u) << std::hex << id;
        }
        EXPECT_EQ(EventCount(KX_EVENT_DEVICE_CRITICAL) + EventCount(KX_EVENT_DEVICE_OFFLINE), 0u);
        EXPECT_EQ(LegacyDevices(), 0u);
    }
}

// A member left behind at an older generation no longer carries the configuration being
// read: its element stays offline until it is rebuilt.
TEST_F(Arrays, AStaleMemberDoesNotRejoin)
{
    CleanMachine();
    const std::vector<uint8_t> stale = fx.Disk(14)->bytes;
    Commit(); // a newer generation everywhere
    fx.Disk(14)->bytes = stale;
    PowerOff();
    Boot();
    ExpectArray(model[1], KX_LD_STATE_CRITICAL);
    EXPECT_NE(KX_Element(Found(model[1]), 0, 2)->Flags & KX_ELEMENT_OFFLINE, 0u);
    ExpectArray(model[0], KX_LD_STATE_NORMAL);
    EXPECT_NE(ById(0xD14)->ConfigFlags & KX_PD_CONFIG_OLDER_GENERATION, 0u);
    EXPECT_NE(ById(0xD14)->ConfigFlags & KX_PD_CONFIG_CHECKSUM_DIFFERS, 0u);
    EXPECT_NE(ById(0xD13)->ConfigFlags & KX_PD_CONFIG_CURRENT, 0u);
    EXPECT_NE(ById(0xD13)->ConfigFlags & KX_PD_CONFIG_CHECKSUM_SAME, 0u);
    EXPECT_NE(ById(0xD20)->ConfigFlags & KX_PD_CONFIG_CHECKSUM_SAME, 0u) << "each form its own";
}

// The drive's write-cache setting comes from this host's newest packet: the older packet the
// stale member still holds (cache on) does not override the current one (cache off).
TEST_F(Arrays, AnOlderPacketDoesNotOverrideTheWriteCacheSetting)
{
    CleanMachine();
    ById(0xD14)->DiskWriteCacheFlag = KX_WCF_APPLIED | KX_WCF_ON;
    Commit();
    const std::vector<uint8_t> stale = fx.Disk(14)->bytes;
    for (KX_CORE_PHYSICAL_DEVICE* d : Current()) {
        d->DiskWriteCacheFlag = KX_WCF_APPLIED;
    }
    Commit();
    fx.Disk(14)->bytes = stale;
    PowerOff();
    gDriveCommands.clear();
    Boot();
    ASSERT_NE(ById(0xD14)->ConfigFlags & KX_PD_CONFIG_OLDER_GENERATION, 0u);
    std::vector<uint32_t> toDrive14;
    for (const auto& [drive, code] : gDriveCommands) {
        if (drive == 14) {
            toDrive14.push_back(code);
        }
    }
    EXPECT_EQ(toDrive14, std::vector<uint32_t>{KX_FEATURE_WRITE_CACHE_OFF});
}

// A device under transform is stored with its target (the partner) behind it: start-up
// imports the two together, under one handle, linked.
TEST_F(Arrays, ADeviceUnderTransformComesBackWithItsPartner)
{
    Member(10, 0xD10);
    Member(11, 0xD11);
    Member(12, 0xD12);
    Boot();
    Create(1, KX_LEVEL_MIRROR, 1, 2, {0xD10, 0xD11});
    KX_CORE_LOGICAL_DEVICE* device = Found(model[0]);
    KX_CORE_LOGICAL_DEVICE* target = AddDevice(
        0, KX_LEVEL_MIRROR, 3, 1, {ById(0xD10), ById(0xD11), ById(0xD12)}, 0x200000, 0x80000);
    target->Id = device->Id;
    target->ParentCount = 1;
    target->Parents[0] = device->Parents[0];
    KX_ValidateLogicalDevice(target, 0, 0, 0);
    device->TaskKind = KX_TASK_TRANSFORM;
    device->Partner = target;
    device->TaskControl |= KX_TASK_CONTROL_PARTNER_LINKED;
    Commit();
    PowerOff();
    Boot();
    ExpectArray(model[0], KX_LD_STATE_NORMAL);
    KX_CORE_LOGICAL_DEVICE* found = Found(model[0]);
    ASSERT_NE(found->Partner, nullptr);
    EXPECT_NE(found->TaskControl & KX_TASK_CONTROL_PARTNER_LINKED, 0u);
    EXPECT_EQ(found->Partner->first_count, 3u);
    EXPECT_EQ(found->Partner->Id.DeviceHandle.Internal, found->Id.DeviceHandle.Internal);
    for (uint32_t span = 0; span < 3; ++span) {
        EXPECT_EQ(uint64_t{KX_Element(found->Partner, span, 0)->Disk.DeviceID}, 0xD10u + span);
    }
    EXPECT_EQ(found->Partner->State, KX_LD_STATE_NORMAL);
}

TEST_F(Arrays, TwoDisksClaimingOneIdKeepTheArrayWhole)
{
    CleanMachine();
    PowerOff();
    // A disk that was once a copy of 0xD10, committed at an older generation.
    Member(19, 0xD10);
    WriteMember(*fx.Disk(19), {.diskId = 0xD10, .commitGeneration = 2});
    Boot();
    ExpectArray(model[0], KX_LD_STATE_NORMAL);
    const KX_CORE_PHYSICAL_DEVICE* intruder = nullptr;
    for (KX_CORE_PHYSICAL_DEVICE* d : Current()) {
        if (d->Id.DeviceHandle.Internal == 19) {
            intruder = d;
        }
    }
    ASSERT_NE(intruder, nullptr);
    EXPECT_NE(uint64_t{intruder->Id.DeviceID}, 0xD10u) << "the loser takes a new id";
    const uint64_t former = intruder->FormerIdentity.DeviceID; // packed: read by value
    EXPECT_EQ(former, 0xD10u);
    EXPECT_EQ(KX_Element(Found(model[0]), 0, 0)->Disk.DeviceHandle.Internal, 10u);
}

// The packet a disk's commit names is damaged (written over before a crash): it is not taken
// as committed; another member's copy builds the arrays.
TEST_F(Arrays, APacketThatIsNotTheCommittedOneIsNotTaken)
{
    CleanMachine();
    PowerOff();
    kxtest::FakeDisk& first = *fx.Disk(10);
    const KX_CONFIG_COMMIT commit =
        KX_ReadRecord<KX_CONFIG_COMMIT>(first.Sector(KX_COMMIT_LBA_512));
    // The first array's first member id changes; the damage is sealed again, so only the
    // commit's checksum tells.
    uint8_t* packet = first.Sector(commit.PacketOffset);
    const uint32_t records = KX_LoadLe32(packet + 44);
    packet[records + KX_CONFIG_LD_HEADER_BYTES] ^= 0x40;
    const uint32_t total = KX_LoadLe32(packet + 24);
    KX_StoreLe64(packet, KX_MetaChecksum(packet + 12, total - 12));
    Boot();
    for (const ArrayModel& m : model) {
        ExpectArray(m, KX_LD_STATE_NORMAL);
    }
}

// A member whose commit is damaged carries this system's metadata: it is neither built into
// its array nor handed to the host as a pass-through disk, and it is reported.
TEST_F(Arrays, ADamagedCommitKeepsTheDiskAwayFromTheHost)
{
    CleanMachine();
    PowerOff();
    fx.Disk(11)->Sector(KX_COMMIT_LBA_512)[40] ^= 0xFF;
    Boot();
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    const KX_CORE_PHYSICAL_DEVICE* damaged = ById(0xD11);
    ASSERT_NE(damaged, nullptr);
    EXPECT_EQ(damaged->Type, KX_PD_TYPE_UNKNOWN);
    EXPECT_NE(damaged->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER, 0u);
    EXPECT_EQ(LegacyDevices(), 0u);
    EXPECT_EQ(EventCount(KX_EVENT_DISK_METADATA_DAMAGED), 1u);
}

// A commit sector whose checksum is 0 is not trusted even where the sum of its bytes is 0 too:
// the disk is kept out of its array as with any damaged commit.
TEST_F(Arrays, ACommitWhoseChecksumIsZeroIsNotTrusted)
{
    CleanMachine();
    PowerOff();
    uint8_t* sector = fx.Disk(11)->Sector(KX_COMMIT_LBA_512);
    const uint64_t count = KX_LoadLe64(sector + offsetof(KX_CONFIG_COMMIT, CommitCount));
    auto swapLanes = [](uint64_t word, uint32_t a, uint32_t b) {
        const uint64_t laneA = (word >> (16 * a)) & 0xFFFF;
        const uint64_t laneB = (word >> (16 * b)) & 0xFFFF;
        word &= ~((0xFFFFull << (16 * a)) | (0xFFFFull << (16 * b)));
        return word | laneA << (16 * b) | laneB << (16 * a);
    };
    // The sum's last step XORs the last word, its lanes swapped, into the sum so far: some
    // swap of that sum as the last word brings it to 0, for some commit count.
    constexpr uint32_t kLast = KX_SECTOR_CHECKSUM_OFFSET + KX_SECTOR_CHECKSUM_BYTES - 8;
    bool zero = false;
    for (uint64_t t = 0; t < 4096 && !zero; ++t) {
        KX_StoreLe64(sector + offsetof(KX_CONFIG_COMMIT, CommitCount), count + t);
        const uint64_t before =
            KX_MetaChecksum(sector + KX_SECTOR_CHECKSUM_OFFSET, KX_SECTOR_CHECKSUM_BYTES - 8);
        for (uint32_t pair = 0; pair < 16 && !zero; ++pair) {
            KX_StoreLe64(sector + kLast, swapLanes(before, pair / 4, pair % 4));
            zero =
                KX_MetaChecksum(sector + KX_SECTOR_CHECKSUM_OFFSET, KX_SECTOR_CHECKSUM_BYTES) == 0;
        }
    }
    ASSERT_TRUE(zero);
    KX_StoreLe64(sector, 0);
    ASSERT_EQ(KX_CheckConfigCommit(sector), 1u) << "the sum alone would take it";
    Boot();
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    const KX_CORE_PHYSICAL_DEVICE* d = ById(0xD11);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->ConfigFlags & KX_PD_CONFIG_BAD_COMMIT, 0u);
    EXPECT_NE(d->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER, 0u);
    EXPECT_EQ(LegacyDevices(), 0u);
}

// A commit names its packet by offset and size: a commit whose packet lies wholly inside the
// ring is taken, the ring's first and last sectors included; one whose packet starts before
// the ring or runs one sector past its end is refused and its disk kept out of its array, on
// both sector forms (the RAID1's first member, then the 4096-byte RAID1's). A size that is not
// whole sectors counts its part sector, and a packet of 1 MiB or more is refused even where
// the ring could hold it.
TEST_F(Arrays, ACommittedPacketIsTakenUpToTheRingsEndAndNotOnePast)
{
    struct Case {
        const char* name;
        int64_t fromEnd; // the packet's first sector from the ring's end, less its sectors
        bool fromStart;  // or: this many sectors from the ring's start
        uint32_t size;   // the size the commit names: 0 the packet's own, 1 one byte more
        bool taken;
    };
    const Case cases[] = {
        {"at the ring's start", 0, true, 0, true},
        {"ending at the ring's last sector", 0, false, 0, true},
        {"one sector past the ring's end", 1, false, 0, false},
        {"starting at the ring's end", -1, false, 0, false},
        {"one sector before the ring", -1, true, 0, false},
        {"its part sector past the ring's end", 0, false, 1, false},
        {"the whole ring, one byte short of 1 MiB", 0, true, KX_COMMIT_MAX_PACKET_SIZE - 1, true},
        {"the whole ring, 1 MiB", 0, true, KX_COMMIT_MAX_PACKET_SIZE, false},
    };
    CleanMachine();
    PowerOff();
    // Every case starts from the clean disks: a start-up that finds a member missing writes
    // the configuration to the others.
    std::map<uint16_t, std::vector<uint8_t>> clean;
    for (const ReportDisk& r : table) {
        clean[r.device] = fx.Disk(r.device)->bytes;
    }
    for (const uint16_t device : {uint16_t{10}, uint16_t{20}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "disk " << device << ": " << c.name);
            for (const auto& [number, bytes] : clean) {
                fx.Disk(number)->bytes = bytes;
            }
            kxtest::FakeDisk& disk = *fx.Disk(device);
            const KX_DISK_LAYOUT& layout = KX_DiskLayout(disk.sectorSize == 4096);
            uint8_t* commitSector = disk.Sector(layout.CommitLba);
            KX_CONFIG_COMMIT commit = KX_ReadRecord<KX_CONFIG_COMMIT>(commitSector);
            const uint32_t sectors = (commit.PacketSize + disk.sectorSize - 1) / disk.sectorSize;
            int64_t offset = 0;
            if (c.fromStart) {
                offset = int64_t{layout.RingStart} + c.fromEnd;
            } else if (c.fromEnd < 0) {
                offset = layout.RingEnd;
            } else {
                offset = int64_t{layout.RingEnd} - sectors + c.fromEnd;
            }
            // The packet's bytes go where the commit now names them (as far as the disk keeps
            // bytes), so only the commit's range can refuse it.
            const std::vector<uint8_t> packet(disk.Sector(commit.PacketOffset),
                                              disk.Sector(commit.PacketOffset) +
                                                  uint64_t{sectors} * disk.sectorSize);
            const uint64_t at = static_cast<uint64_t>(offset) * disk.sectorSize;
            if (at < disk.bytes.size()) {
                std::memcpy(disk.bytes.data() + at, packet.data(),
                            std::min<uint64_t>(packet.size(), disk.bytes.size() - at));
            }
            commit.PacketOffset = static_cast<uint32_t>(offset);
            commit.PacketSize = c.size == 0   ? commit.PacketSize
                                : c.size == 1 ? commit.PacketSize + 1
                                              : c.size;
            std::memcpy(commitSector, &commit, sizeof(commit));
            KX_StoreLe64(commitSector, KX_MetaChecksum(commitSector + KX_SECTOR_CHECKSUM_OFFSET,
                                                       KX_SECTOR_CHECKSUM_BYTES));
            Boot();
            const KX_CORE_PHYSICAL_DEVICE* d = ById(device == 10 ? 0xD10 : 0xD20);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ((d->ConfigFlags & KX_PD_CONFIG_GOOD_COMMIT) != 0, c.taken);
            EXPECT_EQ((d->ConfigFlags & KX_PD_CONFIG_BAD_COMMIT) != 0, !c.taken);
            // A refused commit leaves its array without the disk.
            const KX_CORE_LOGICAL_DEVICE* array = Found(model[device == 10 ? 0 : 4]);
            ASSERT_NE(array, nullptr);
            if (!c.taken) {
                EXPECT_EQ(array->State, KX_LD_STATE_CRITICAL);
            } else if (c.fromStart && c.size == 0) {
                EXPECT_EQ(array->State, KX_LD_STATE_NORMAL);
            }
            PowerOff();
        }
    }
}

// A member whose commit sector cannot be read is offline, not damaged: nothing was read that
// could say its metadata is bad, so it is neither reported nor marked, and a later start-up
// that reads the sector takes it back. Both sector forms, and each kind of read failure.
TEST_F(Arrays, AnUnreadableCommitSectorLeavesTheDiskOfflineNotDamaged)
{
    const uint32_t failures[] = {KX_STATUS_MEDIUM_ERROR, KX_STATUS_IO_ERROR};
    CleanMachine();
    PowerOff();
    for (const uint16_t device : {uint16_t{10}, uint16_t{20}}) {
        for (const uint32_t status : failures) {
            SCOPED_TRACE(testing::Message() << "disk " << device << ", status " << status);
            kxtest::FakeDisk& disk = *fx.Disk(device);
            disk.InjectError(KX_DiskLayout(disk.sectorSize == 4096).CommitLba, 1, status);
            fx.events.clear();
            Boot();
            const KX_CORE_PHYSICAL_DEVICE* d = ById(device == 10 ? 0xD10 : 0xD20);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->State, KX_PD_STATE_OFFLINE);
            EXPECT_EQ(d->ConfigFlags & (KX_PD_CONFIG_DAMAGED_MEMBER | KX_PD_CONFIG_GOOD_COMMIT),
                      0u);
            EXPECT_EQ(EventCount(KX_EVENT_DISK_METADATA_DAMAGED), 0u);
            EXPECT_EQ(LegacyDevices(), 0u);
            ExpectArray(model[device == 10 ? 0 : 4], KX_LD_STATE_CRITICAL);
            PowerOff();
            disk.errors.clear();
        }
    }
}

// Disks moved in from another host bring their array: it is read as that host's group, after
// this host's own.
TEST_F(Arrays, DisksFromAnotherHostBringTheirArray)
{
    constexpr uint64_t kOtherHost = 0xF0F0;
    Member(30, 0xE30);
    Member(31, 0xE31);
    fx.services.HostSerialNumber = kOtherHost;
    Boot();
    Create(9, KX_LEVEL_MIRROR, 1, 2, {0xE30, 0xE31});
    Commit();
    const ArrayModel foreign = model.back();
    model.clear();
    PowerOff();
    fx.services.HostSerialNumber = kHostSerial;
    const std::vector<ReportDisk> moved = table;
    table.clear();
    CleanMachine();
    PowerOff();
    table.insert(table.begin(), moved.begin(), moved.end());
    Boot();
    for (const ArrayModel& m : model) {
        ExpectArray(m, KX_LD_STATE_NORMAL);
    }
    ExpectArray(foreign, KX_LD_STATE_NORMAL);
    EXPECT_NE(ById(0xE30)->Flags & KX_PD_FLAG_FOREIGN_COMMIT, 0u);
}

// A member replaced by a blank disk while the machine runs: the rescan holds the arrays'
// I/O, scans, reads the configuration again, and the mirror goes on degraded; the blank disk
// is offered to the host as it is.
TEST_F(Arrays, ARescanAfterAMemberIsReplaced)
{
    CleanMachine();
    fx.Disk(11)->bytes.assign(fx.Disk(11)->bytes.size(), 0);
    kxtest::doubles.calls.clear();
    ASSERT_EQ(Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); }), KX_STATUS_SUCCESS);
    const auto& calls = kxtest::doubles.calls;
    const auto at = [&](const std::string& c) {
        return std::find(calls.begin(), calls.end(), c) - calls.begin();
    };
    (void)at;
    EXPECT_EQ(KX_LogicalDevices[1]->HoldQueue.pHead, nullptr) << "the held I/O was let go";
    EXPECT_NE(KX_LogicalDevices[1]->TaskControl & KX_TASK_CONTROL_DRAINED, 0u)
        << "drained before the held I/O is let go";
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    for (size_t i = 1; i < model.size(); ++i) {
        ExpectArray(model[i], KX_LD_STATE_NORMAL);
    }
    EXPECT_EQ(ById(0xD11), nullptr);
    EXPECT_EQ(LegacyDevices(), 1u);
}

TEST_F(Arrays, DisksThatAreNotMembersBecomePassThroughDevices)
{
    Member(10, 0xD10);
    table.push_back({.device = 11, .capacity = 4096 * MiB512});
    WritePartitionTable(Disk(11), 0x07);
    table.push_back({.device = 12, .capacity = 4096 * MiB512});
    Disk(12);
    Boot();
    EXPECT_EQ(LegacyDevices(), 2u);
    // Starting again finds them, and builds no second device for either.
    Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); });
    EXPECT_EQ(LegacyDevices(), 2u);
}

} // namespace
// A disk without this system's metadata is passed through as a LEGACY device, which carries the
// location word and byte the hardware layer keeps for its drive (handed to the miniport in the
// device's summary); a drive the layer keeps none for carries zeros.
TEST_F(Arrays, ALegacyDeviceCarriesItsDrivesLocation)
{
    table.push_back({.device = 40, .capacity = 4096 * MiB512, .port = '0', .id = 0xE40});
    table.push_back({.device = 41, .capacity = 4096 * MiB512, .port = '1', .id = 0xE41});
    Disk(40, false);
    Disk(41, false);
    KX_HW_DRIVE_LOCATION saved = KX_HW_DriveLocations[5];
    KX_HW_DriveLocations[5] = KX_HW_DRIVE_LOCATION{};
    KX_HW_DriveLocations[5].DeviceId = 0xE40;
    KX_HW_DriveLocations[5].LocationWord = 0x1C20;
    KX_HW_DriveLocations[5].LocationByte = 0x5A;
    Boot();
    KX_HW_DriveLocations[5] = saved;
    ASSERT_EQ(LegacyDevices(), 2u);
    struct Want {
        uint64_t id;
        std::array<uint8_t, 3> bytes;
    };
    for (const Want& w : {Want{0xE40, {0x20, 0x1C, 0x5A}}, Want{0xE41, {0, 0, 0}}}) {
        const uint32_t handle = KX_FindLogicalDeviceById(w.id);
        ASSERT_NE(handle, 0u) << std::hex << w.id;
        const KX_CORE_LOGICAL_DEVICE* d = KX_LogicalDevices[handle];
        EXPECT_EQ(std::to_array(d->LegacyAddress), w.bytes) << std::hex << w.id;
    }
}

} // namespace discovery
