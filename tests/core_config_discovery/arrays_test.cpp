// Finding the arrays end to end: arrays of every level, in both sector forms, are committed
// to member disks by the configuration update, the machine restarts, and start-up finds them
// again from what the disks hold, checked against a model kept by the test; then the same
// with disks in another bus order, a member missing, a stale member, two disks with one id,
// a damaged packet copy and a damaged commit.
#include <algorithm>
#include <map>

#include "discovery_fixture.h"
#include "kx_summary.h"

namespace discovery {
namespace {

// What an array is, as the test created it.
struct ArrayModel {
    uint64_t id;
    uint32_t level;
    uint32_t spans;
    uint32_t members;
    std::vector<uint64_t> disks; // member disk ids, span by span
};

struct Arrays : DiscoveryTest {
    std::vector<ReportDisk> table;
    std::vector<ArrayModel> model;

    void SetUp() override
    {
        UseBuses(1);
        fx.services.ConfigWritesEnabled = 1;
    }
    void TearDown() override
    {
        ExpectClean();
    }
    void Member(uint16_t device, uint64_t id, bool is4K = false)
    {
        table.push_back({.device = device,
                         .capacity = is4K ? 4096 * 256 : 4096 * MiB512,
                         .is4K = is4K,
                         .port = static_cast<char>('0' + device % 10)});
        WriteMember(Disk(device, is4K), {.diskId = id});
    }
    KX_CORE_PHYSICAL_DEVICE* ById(uint64_t id)
    {
        for (KX_CORE_PHYSICAL_DEVICE* d : Current()) {
            if (d->Id.DeviceID == id) {
                return d;
            }
        }
        return nullptr;
    }
    void Create(uint32_t handle, uint32_t level, uint32_t spans, uint32_t members,
                const std::vector<uint64_t>& ids)
    {
        std::vector<KX_CORE_PHYSICAL_DEVICE*> disks;
        for (uint64_t id : ids) {
            disks.push_back(ById(id));
            ASSERT_NE(disks.back(), nullptr) << std::hex << id;
        }
        const bool is4K = disks[0]->Is4K != 0;
        KX_CORE_LOGICAL_DEVICE* d = AddDevice(handle, level, spans, members, disks,
                                              is4K ? 0x20000 : 0x100000, is4K ? 0x10000 : 0x80000);
        // As array creation leaves it: marked for the next update, with the host as parent.
        d->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
        d->ParentCount = 1;
        d->Parents[0].DeviceID = kHostSerial;
        d->Parents[0].DeviceHandle.Internal = KX_IOC_DEVICE_MANAGEMENT;
        KX_ValidateLogicalDevice(d, 0, 0, 0);
        model.push_back({d->Id.DeviceID, level, spans, members, ids});
    }
    void Boot()
    {
        buses[0].report = BuildReport(table);
        ASSERT_EQ(Run(KX_ConfigInit), KX_STATUS_SUCCESS);
    }
    void Commit()
    {
        ASSERT_EQ(Run(KX_UpdateConfig), KX_STATUS_SUCCESS);
    }
    // The machine stops: everything in memory is gone, the disks stay as written.
    void PowerOff()
    {
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            if (KX_LogicalDevices[handle] != nullptr) {
                KX_FreeLogicalDevice(KX_LogicalDevices[handle]);
                KX_LogicalDevices[handle] = nullptr;
            }
        }
        KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
        for (uint32_t n = 0; d != nullptr && n < KX_PhysicalDeviceCount; ++n) {
            KX_CORE_PHYSICAL_DEVICE* next = d->Next;
            KX_FREE(d);
            d = next;
        }
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
        KX_PhysicalDiskCount = KX_PhysicalHostCount = KX_PhysicalMetadataCount = 0;
        if (KX_SavedDiskRecords != nullptr) {
            KX_FREE(KX_SavedDiskRecords);
            KX_SavedDiskRecords = nullptr;
        }
        if (KX_PeriodicTaskIoc != nullptr) {
            KX_FreeIoc(KX_PeriodicTaskIoc);
            KX_PeriodicTaskIoc = nullptr;
        }
        KX_FreeLogicalDeviceSummaries();
        KX_ConfigStarted = 0;
        KX_ConfigGeneration = 0;
        KX_ArraysImported = 0;
        KX_InitDone = 0;
        KX_MissingHandleCounter = KX_MISSING_HANDLE_FIRST;
        for (uint32_t& channel : fx.services.BusValue) {
            channel = 0;
        }
        fx.events.clear();
        kxtest::doubles.calls.clear();
    }
    // The array of the model as start-up rebuilt it, or null.
    KX_CORE_LOGICAL_DEVICE* Found(const ArrayModel& m)
    {
        const uint32_t handle = KX_FindLogicalDeviceById(m.id);
        return handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    }
    void ExpectArray(const ArrayModel& m, uint32_t state)
    {
        KX_CORE_LOGICAL_DEVICE* d = Found(m);
        ASSERT_NE(d, nullptr) << std::hex << m.id;
        EXPECT_EQ(d->base_type, m.level) << std::hex << m.id;
        EXPECT_EQ(d->first_count, m.spans);
        EXPECT_EQ(d->second_count, m.members);
        EXPECT_EQ(d->State, state) << std::hex << m.id;
        for (uint32_t s = 0; s < m.spans; ++s) {
            for (uint32_t c = 0; c < m.members; ++c) {
                const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(d, s, c);
                EXPECT_EQ(e->Disk.DeviceID, m.disks[s * m.members + c]);
                const KX_CORE_PHYSICAL_DEVICE* disk = ById(e->Disk.DeviceID);
                if (disk != nullptr && (e->Flags & KX_ELEMENT_OFFLINE) == 0) {
                    EXPECT_TRUE(KX_SameHandle(e->Disk, disk->Id)) << "member under its handle";
                }
            }
        }
    }
    uint32_t LegacyDevices()
    {
        uint32_t n = 0;
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            n += KX_LogicalDevices[handle] != nullptr &&
                         KX_LogicalDevices[handle]->base_type == KX_LEVEL_LEGACY
                     ? 1
                     : 0;
        }
        return n;
    }

    // Arrays of every level over eleven disks, two of them of 4096-byte sectors.
    void CleanMachine()
    {
        for (uint16_t i = 0; i < 9; ++i) {
            Member(10 + i, 0xD10 + i);
        }
        Member(20, 0xD20, true);
        Member(21, 0xD21, true);
        Boot();
        Create(1, KX_LEVEL_MIRROR, 1, 2, {0xD10, 0xD11});        // RAID1
        Create(2, KX_LEVEL_PARITY, 1, 3, {0xD12, 0xD13, 0xD14}); // RAID5
        Create(3, KX_LEVEL_MIRROR, 2, 1, {0xD15, 0xD16});        // striping
        Create(4, KX_LEVEL_VOLUME, 2, 1, {0xD17, 0xD18});        // volume
        Create(5, KX_LEVEL_MIRROR, 1, 2, {0xD20, 0xD21});        // RAID1, 4K
        Commit();
    }
};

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
    EXPECT_NE(intruder->Id.DeviceID, 0xD10u) << "the loser takes a new id";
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
    EXPECT_LT(at("Drain:1"), at("ReleaseAllDrainQueue"));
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
} // namespace discovery
