// Disks that disagree: a mirror whose halves went separate ways (one half rebuilt onto another
// disk on another host) comes back as a second device only when the halves' histories show
// the rebuild; a cloned member that lost its id to the original stays away from the array;
// every flagged device is checked in one read. The configuration NV region: start-up builds
// it first, stands in when this host's disks give no packet, refuses a torn or misplaced
// copy. The first packet's disks and devices feed the change report: moved disks are
// reported as moved.
#include <cstring>
#include <memory>

#include "arrays_fixture.h"

namespace discovery {
namespace {

constexpr uint64_t kOtherHost = 0xF0F0;

struct Conflicts : Arrays {
    // A conflict check reads two whole rings (1 MiB each) into core memory.
    static kxtest::CoreFixtureOptions WithRingRoom()
    {
        kxtest::CoreFixtureOptions o = Options();
        o.mallocBytes = 12 << 20;
        return o;
    }
    Conflicts() : Arrays(WithRingRoom()) {}
    // The table without the given drives.
    void Unplug(std::initializer_list<uint16_t> devices)
    {
        table.erase(std::remove_if(table.begin(), table.end(),
                                   [&](const ReportDisk& d) {
                                       return std::find(devices.begin(), devices.end(), d.device) !=
                                              devices.end();
                                   }),
                    table.end());
    }
    std::vector<ReportDisk> Only(std::initializer_list<uint16_t> devices)
    {
        std::vector<ReportDisk> out;
        for (const ReportDisk& d : table) {
            if (std::find(devices.begin(), devices.end(), d.device) != devices.end()) {
                out.push_back(d);
            }
        }
        return out;
    }
    std::vector<KX_CORE_LOGICAL_DEVICE*> Devices()
    {
        std::vector<KX_CORE_LOGICAL_DEVICE*> out;
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            if (KX_LogicalDevices[handle] != nullptr) {
                out.push_back(KX_LogicalDevices[handle]);
            }
        }
        return out;
    }
    // The device whose members are exactly these disk ids, span by span.
    KX_CORE_LOGICAL_DEVICE* WithMembers(const std::vector<uint64_t>& ids)
    {
        for (KX_CORE_LOGICAL_DEVICE* d : Devices()) {
            if (d->first_count * d->second_count != ids.size()) {
                continue;
            }
            bool all = true;
            for (uint32_t n = 0; n < ids.size(); ++n) {
                all &= KX_Element(d, n / d->second_count, n % d->second_count)->Disk.DeviceID ==
                       ids[n];
            }
            if (all) {
                return d;
            }
        }
        return nullptr;
    }

    // Mirror m (members a, b) is split: this host goes on with a alone; b goes to another
    // host, which rebuilds the missing half onto disk c (rebuilt: the task kind a restore
    // leaves, else the member is just replaced); then all three come back here.
    void SplitMirror(uint16_t a, uint16_t b, uint16_t c, uint64_t idA, uint64_t idC, bool rebuilt)
    {
        const std::vector<ReportDisk> all = table;
        const ArrayModel m = model.back();
        PowerOff();
        Unplug({b, c});
        (void)a;
        Boot();
        Commit(); // this host's newer generation, without b
        PowerOff();
        fx.services.HostSerialNumber = kOtherHost;
        table = all;
        table = Only({b, c});
        Boot();
        KX_CORE_LOGICAL_DEVICE* there = Found(m);
        ASSERT_NE(there, nullptr);
        for (uint32_t column = 0; column < 2; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(there, 0, column);
            if (e->Disk.DeviceID == idA) {
                e->Disk = ById(idC)->Id;
                e->Flags = 0;
            }
        }
        there->SavedTaskKind = rebuilt ? KX_TASK_RESTORE : KX_TASK_NOT_ACTIVE;
        there->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
        KX_ValidateLogicalDevice(there, 0, 0, 0);
        Commit();
        PowerOff();
        fx.services.HostSerialNumber = kHostSerial;
        table = all;
    }

    // A mirror over 0xD10 and 0xD11, split as SplitMirror does, back on this host.
    void SplitAndReturn(bool rebuilt)
    {
        Member(10, 0xD10);
        Member(11, 0xD11);
        Member(12, 0xD12);
        Boot();
        Create(1, KX_LEVEL_MIRROR, 1, 2, {0xD10, 0xD11});
        Commit();
        SplitMirror(10, 11, 12, 0xD10, 0xD12, rebuilt);
        Boot();
        EXPECT_EQ(LegacyDevices(), 0u) << "no member is handed to the host whole";
    }
};

TEST_F(Conflicts, AMirrorRebuiltElsewhereComesBackAsASecondDevice)
{
    SplitAndReturn(true);
    // This host's version keeps the id, on its own half; the half that went away is no longer
    // its member (it holds the other device's data).
    model[0].disks = {0xD10, 0};
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    KX_CORE_LOGICAL_DEVICE* second = WithMembers({0xD12, 0xD11});
    ASSERT_NE(second, nullptr) << "the rebuilt half is a device of its own";
    EXPECT_NE(uint64_t{second->Id.DeviceID}, model[0].id);
    EXPECT_EQ(second->State, KX_LD_STATE_NORMAL);
    EXPECT_EQ(second->base_type, KX_LEVEL_MIRROR);
    EXPECT_EQ(Found(model[0])->HeldDevice, nullptr);
    EXPECT_EQ(Found(model[0])->UpdateMarks & KX_UPDATE_MARK_HELD_VERSION, 0u);
    EXPECT_EQ(KX_ConflictsReinstated, 1u);
    // It reached its disks: the next start-up finds both devices, no conflict left.
    const uint64_t secondId = second->Id.DeviceID;
    PowerOff();
    KX_ConflictsReinstated = 0;
    Boot();
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    EXPECT_NE(KX_Element(Found(model[0]), 0, 1)->Flags & KX_ELEMENT_OFFLINE, 0u)
        << "the disk the other device holds does not rejoin";
    second = WithMembers({0xD12, 0xD11});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(uint64_t{second->Id.DeviceID}, secondId) << "the second device keeps its id";
    EXPECT_EQ(KX_ConflictsReinstated, 0u);
    EXPECT_EQ(LegacyDevices(), 0u);
}

TEST_F(Conflicts, AMemberReplacedElsewhereWithoutARebuildStaysHeld)
{
    SplitAndReturn(false);
    // The half that went away does not rejoin: it took another host's configuration.
    model[0].disks = {0xD10, 0};
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    EXPECT_EQ(WithMembers({0xD12, 0xD11}), nullptr);
    ASSERT_NE(Found(model[0])->HeldDevice, nullptr);
    EXPECT_NE(Found(model[0])->UpdateMarks & KX_UPDATE_MARK_HELD_VERSION, 0u);
    EXPECT_EQ(KX_ConflictsReinstated, 0u);
    EXPECT_EQ(Devices().size(), 1u);
}

// The half that went away became another kind of array there under the same id (a volume
// over it and a new disk): back here it is a device of its own under a fresh id, and the
// mirror lets the half go.
TEST_F(Conflicts, AnArrayOfAnotherLevelUnderTheSameIdBecomesADeviceOfItsOwn)
{
    Member(10, 0xD10);
    Member(11, 0xD11);
    Member(12, 0xD12);
    Boot();
    Create(1, KX_LEVEL_MIRROR, 1, 2, {0xD10, 0xD11});
    Commit();
    const std::vector<ReportDisk> all = table;
    PowerOff();
    Unplug({11, 12});
    Boot();
    Commit();
    PowerOff();
    fx.services.HostSerialNumber = kOtherHost;
    table = all;
    table = Only({11, 12});
    Boot();
    KX_CORE_LOGICAL_DEVICE* there = Found(model[0]);
    ASSERT_NE(there, nullptr);
    const uint32_t handle = there->Id.DeviceHandle.Internal;
    KX_FreeLogicalDevice(there);
    KX_LogicalDevices[handle] = nullptr;
    KX_CORE_LOGICAL_DEVICE* volume =
        AddDevice(handle, KX_LEVEL_VOLUME, 2, 1, {ById(0xD12), ById(0xD11)}, 0x100000, 0x80000);
    volume->Id.DeviceID = model[0].id;
    volume->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    volume->ParentCount = 1;
    volume->Parents[0].DeviceID = kOtherHost;
    volume->Parents[0].DeviceHandle.Internal = KX_IOC_DEVICE_MANAGEMENT;
    KX_ValidateLogicalDevice(volume, 0, 0, 0);
    Commit();
    PowerOff();
    fx.services.HostSerialNumber = kHostSerial;
    table = all;
    Boot();
    model[0].disks = {0xD10, 0};
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    KX_CORE_LOGICAL_DEVICE* other = WithMembers({0xD12, 0xD11});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->base_type, KX_LEVEL_VOLUME);
    EXPECT_EQ(other->State, KX_LD_STATE_NORMAL);
    EXPECT_NE(uint64_t{other->Id.DeviceID}, model[0].id);
    // Committed: the next start-up finds the same two devices.
    const uint64_t id = other->Id.DeviceID;
    PowerOff();
    Boot();
    ExpectArray(model[0], KX_LD_STATE_CRITICAL);
    other = WithMembers({0xD12, 0xD11});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(uint64_t{other->Id.DeviceID}, id);
}

// Two mirrors split the same way: both held versions are checked in the one read (a walk
// that stopped at the first flagged device would leave the second held).
TEST_F(Conflicts, EveryFlaggedDeviceIsCheckedInOneRead)
{
    Member(10, 0xD10);
    Member(11, 0xD11);
    Member(12, 0xD12);
    Member(13, 0xD13);
    Member(14, 0xD14);
    Member(15, 0xD15);
    Boot();
    Create(1, KX_LEVEL_MIRROR, 1, 2, {0xD10, 0xD11});
    Create(2, KX_LEVEL_MIRROR, 1, 2, {0xD13, 0xD14});
    Commit();
    const std::vector<ReportDisk> all = table;
    PowerOff();
    Unplug({11, 12, 14, 15});
    Boot();
    Commit();
    PowerOff();
    fx.services.HostSerialNumber = kOtherHost;
    table = all;
    table = Only({11, 12, 14, 15});
    Boot();
    for (const auto& [m, from, to] :
         {std::tuple{model[0], 0xD10ull, 0xD12ull}, std::tuple{model[1], 0xD13ull, 0xD15ull}}) {
        KX_CORE_LOGICAL_DEVICE* there = Found(m);
        ASSERT_NE(there, nullptr);
        KX_CORE_LOGICAL_ELEMENT* e = KX_Element(there, 0, 0);
        ASSERT_EQ(uint64_t{e->Disk.DeviceID}, from);
        e->Disk = ById(to)->Id;
        e->Flags = 0;
        there->SavedTaskKind = KX_TASK_RESTORE;
        there->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    }
    Commit();
    PowerOff();
    fx.services.HostSerialNumber = kHostSerial;
    table = all;
    Boot();
    EXPECT_NE(WithMembers({0xD12, 0xD11}), nullptr);
    EXPECT_NE(WithMembers({0xD15, 0xD14}), nullptr);
    EXPECT_EQ(KX_ConflictsReinstated, 2u);
    for (ArrayModel& m : model) {
        m.disks[1] = 0; // the half that went away belongs to the second device now
        ExpectArray(m, KX_LD_STATE_CRITICAL);
        EXPECT_EQ(Found(m)->HeldDevice, nullptr);
    }
}

// A clone of a member, taken to another host and committed there, comes back beside the
// original: it loses the id contest, takes a new id, and its packet (read last, for its
// conflict group) names it by its former id. Its version of the mirror conflicts with the
// one in memory and stays held: the array keeps its own disks, the clone is not exposed.
TEST_F(Conflicts, AClonedMemberLosesItsIdAndStaysAwayFromTheArray)
{
    Member(10, 0xD10);
    Member(11, 0xD11);
    Boot();
    Create(1, KX_LEVEL_MIRROR, 1, 2, {0xD10, 0xD11});
    Commit();
    const std::vector<ReportDisk> all = table;
    PowerOff();
    // The clone, on another host: it finds the mirror without its partner and commits there.
    table.push_back({.device = 19, .capacity = 4096 * MiB512, .port = '9'});
    Disk(19).bytes = fx.Disk(10)->bytes;
    table = Only({19});
    fx.services.HostSerialNumber = kOtherHost;
    Boot();
    ASSERT_NE(Found(model[0]), nullptr);
    Found(model[0])->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    Commit();
    PowerOff();
    fx.services.HostSerialNumber = kHostSerial;
    table = all;
    table.push_back({.device = 19, .capacity = 4096 * MiB512, .port = '9'});
    Boot();

    ExpectArray(model[0], KX_LD_STATE_NORMAL);
    KX_CORE_PHYSICAL_DEVICE* clone = nullptr;
    for (KX_CORE_PHYSICAL_DEVICE* d : Current()) {
        clone = d->Id.DeviceHandle.Internal == 19 ? d : clone;
    }
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(uint64_t{clone->Id.DeviceID}, 0xD10u);
    const uint64_t former = clone->FormerIdentity.DeviceID;
    EXPECT_EQ(former, 0xD10u);
    EXPECT_NE(clone->ConfigFlags & KX_PD_CONFIG_CONFLICT_LOSER, 0u);
    // The conflict group's packet was read, with the clone named by its new id.
    KX_CORE_LOGICAL_DEVICE* held = Found(model[0])->HeldDevice;
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(uint64_t{KX_Element(held, 0, 0)->Disk.DeviceID}, uint64_t{clone->Id.DeviceID});
    EXPECT_EQ(LegacyDevices(), 0u);
    EXPECT_EQ(Devices().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// The configuration NV region

TEST_F(Conflicts, WithNoDiskLeftTheArraysComeFromNvMemory)
{
    UseNv();
    CleanMachine();
    PowerOff();
    ASSERT_EQ(KX_NvCommitValid, 1u);
    table.clear();
    Boot();
    EXPECT_EQ(KX_FirstConfigKind, KX_CONFIG_NV);
    for (const ArrayModel& m : model) {
        KX_CORE_LOGICAL_DEVICE* d = Found(m);
        ASSERT_NE(d, nullptr) << std::hex << m.id;
        EXPECT_EQ(d->base_type, m.level);
        EXPECT_EQ(d->State, KX_LD_STATE_OFFLINE) << "every member is missing";
    }
}

// The NV commit copy names its packet by sector and size: a packet whose last byte is the
// region's last is read, one that runs a byte past the region is refused and nothing is built.
TEST_F(Conflicts, AnNvPacketIsTakenUpToTheRegionsEndAndNotOnePast)
{
    struct Case {
        const char* name;
        uint32_t beyond; // bytes of the packet past the region's end
        bool taken;
    };
    const Case cases[] = {
        {"ending at the region's last byte", 0, true},
        {"one byte past the region's end", 1, false},
    };
    UseNv();
    CleanMachine();
    PowerOff();
    table.clear();
    const std::vector<uint8_t> clean = nv;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nv = clean;
        KX_NV_COMMIT_COPY copy =
            KX_ReadRecord<KX_NV_COMMIT_COPY>(nv.data() + KX_NV_COMMIT_COPY_OFFSET_512);
        const uint32_t from = copy.PacketOffset * KX_SECTOR_BYTES_512;
        // Moved up by a sector, so the old copy left below it is not what is read.
        copy.PacketOffset += 1;
        const uint32_t to = copy.PacketOffset * KX_SECTOR_BYTES_512;
        std::memmove(nv.data() + to, nv.data() + from, copy.PacketSize);
        std::memset(nv.data() + from, 0, KX_SECTOR_BYTES_512);
        uint8_t* slot = nv.data() + KX_NV_COMMIT_COPY_OFFSET_512;
        std::memcpy(slot, &copy, sizeof(copy));
        KX_StoreLe64(slot,
                     KX_MetaChecksum(slot + KX_SECTOR_CHECKSUM_OFFSET, KX_SECTOR_CHECKSUM_BYTES));
        UseNvOf(to + copy.PacketSize - c.beyond);
        KX_NvCommitValid = 1;
        Boot();
        EXPECT_EQ(KX_FirstConfigKind, c.taken ? KX_CONFIG_NV : 0u);
        for (const ArrayModel& m : model) {
            EXPECT_EQ(Found(m) != nullptr, c.taken) << std::hex << m.id;
        }
        PowerOff();
    }
}

// Every member's copy of this host's packet is damaged: the NV copy builds the arrays, and
// the configuration is written back so the disks hold a good committed packet again.
TEST_F(Conflicts, WhenNoMemberHoldsAGoodPacketTheNvCopyStandsIn)
{
    UseNv();
    CleanMachine();
    PowerOff();
    // Not valid at start-up (no NV packet is built first): only the failed group brings the
    // NV copy in.
    KX_NvCommitValid = 0;
    for (const ReportDisk& r : table) {
        kxtest::FakeDisk& disk = *fx.Disk(r.device);
        const KX_DISK_LAYOUT& layout = KX_DiskLayout(r.is4K);
        const KX_CONFIG_COMMIT commit =
            KX_ReadRecord<KX_CONFIG_COMMIT>(disk.Sector(layout.CommitLba));
        disk.Sector(commit.PacketOffset)[600] ^= 0x5A;
    }
    Boot();
    EXPECT_EQ(KX_FirstConfigKind, KX_CONFIG_NV);
    for (const ArrayModel& m : model) {
        ExpectArray(m, KX_LD_STATE_NORMAL);
    }
    // Written back: a start-up without NV memory finds everything on the disks.
    PowerOff();
    KX_NvCommitValid = 0;
    nv.assign(nv.size(), 0);
    Boot();
    for (const ArrayModel& m : model) {
        ExpectArray(m, KX_LD_STATE_NORMAL);
    }
}

// A torn NV packet, or a copy naming a packet outside the region, is refused: start-up
// builds from the disks alone and nothing is read past the region.
TEST_F(Conflicts, ABadNvCopyIsRefused)
{
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>& nv);
    };
    const Case cases[] = {
        {"torn packet",
         [](std::vector<uint8_t>& nv) {
             const KX_NV_COMMIT_COPY c = KX_ReadRecord<KX_NV_COMMIT_COPY>(&nv[512]);
             nv[c.PacketOffset * 512ull + 700] ^= 1;
         }},
        {"sealed, but not the committed packet",
         [](std::vector<uint8_t>& nv) {
             const KX_NV_COMMIT_COPY c = KX_ReadRecord<KX_NV_COMMIT_COPY>(&nv[512]);
             uint8_t* p = &nv[c.PacketOffset * 512ull];
             p[700] ^= 1;
             KX_StoreLe64(p, KX_MetaChecksum(p + 12, KX_LoadLe32(p + 24) - 12));
         }},
        {"packet past the region",
         [](std::vector<uint8_t>& nv) {
             KX_NV_COMMIT_COPY c = KX_ReadRecord<KX_NV_COMMIT_COPY>(&nv[512]);
             c.PacketOffset = static_cast<uint32_t>(nv.size() / 512 - 1);
             c.Checksum = KX_MetaChecksum(reinterpret_cast<uint8_t*>(&c) + 8, 504);
             std::memcpy(&nv[512], &c, sizeof(c));
         }},
        {"packet size too large",
         [](std::vector<uint8_t>& nv) {
             KX_NV_COMMIT_COPY c = KX_ReadRecord<KX_NV_COMMIT_COPY>(&nv[512]);
             c.PacketSize = KX_COMMIT_MAX_PACKET_SIZE + 512;
             c.Checksum = KX_MetaChecksum(reinterpret_cast<uint8_t*>(&c) + 8, 504);
             std::memcpy(&nv[512], &c, sizeof(c));
         }},
    };
    UseNv();
    CleanMachine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PowerOff();
        const std::vector<uint8_t> good = nv;
        c.damage(nv);
        KX_NvCommitValid = 1;
        const std::vector<ReportDisk> all = table;
        table.clear();
        Boot();
        EXPECT_EQ(Devices().size(), 0u) << "nothing built from the bad copy";
        PowerOff();
        table = all;
        KX_NvCommitValid = 1;
        Boot();
        for (const ArrayModel& m : model) {
            ExpectArray(m, KX_LD_STATE_NORMAL);
        }
        nv = good;
    }
}

// ---------------------------------------------------------------------------------------
// The change report compares with the first packet's disks and devices

TEST_F(Conflicts, TheChangeReportSeesMovedAndMissingDisks)
{
    CleanMachine();
    PowerOff();
    // One member answers under another drive number, one is gone.
    for (ReportDisk& d : table) {
        if (d.device == 12) {
            Disk(40).bytes = fx.Disk(12)->bytes;
            d.device = 40;
        }
    }
    Unplug({16});
    Boot();
    ASSERT_NE(KX_SavedDiskRecords, nullptr);
    uint32_t saved = 0;
    for (const KX_CORE_PHYSICAL_DEVICE* s = KX_SavedDiskRecords; s != nullptr; s = s->Next) {
        saved += s->Type == KX_PD_TYPE_INITIALIZE ? 1 : 0;
    }
    EXPECT_EQ(saved, 11u) << "the packet's member disks";
    std::vector<uint8_t> buffer(KX_ChangeListBytes(16));
    KX_CHANGE_LIST* list = reinterpret_cast<KX_CHANGE_LIST*>(buffer.data());
    ASSERT_NE(KX_BuildChangePhysicalDeviceList(list, static_cast<uint32_t>(buffer.size())), 0u);
    EXPECT_EQ(list->MissingCount, 1u);
    EXPECT_EQ(list->MovedCount, 1u);
    EXPECT_EQ(uint64_t{list->Records[0].DeviceID}, 0xD16u);
    EXPECT_EQ(uint64_t{list->Records[1].DeviceID}, 0xD12u);
    // The stripe lost a member and the RAID5 is whole under its moved member.
    ExpectArray(model[1], KX_LD_STATE_NORMAL);
    ExpectArray(model[2], KX_LD_STATE_OFFLINE);
    // Data lost: the highest change level.
    EXPECT_EQ(KX_DeviceChangeLevel, 4u);
}

// A start-up that finds an array degraded holds the configuration writes back when the
// platform asks for it at that level (the packet's devices are what the running ones are
// compared with).
TEST_F(Conflicts, ADegradedArrayAtStartUpHoldsWritesBackByTheChangeMode)
{
    for (const uint32_t mode : {3u, 4u}) {
        SCOPED_TRACE(mode);
        if (model.empty()) {
            CleanMachine();
        }
        PowerOff();
        Unplug({11});
        fx.services.DeviceChangeMode = mode;
        KX_ConfigUpdatePending = 0;
        Boot();
        EXPECT_EQ(KX_DeviceChangeLevel, 3u);
        EXPECT_EQ(KX_ConfigUpdatePending, mode <= 3 ? 1u : 0u);
        // Committed or held back, the miniport's summaries show the arrays as they are now.
        for (const ArrayModel& m : model) {
            const KX_CORE_LOGICAL_DEVICE* d = Found(m);
            ASSERT_NE(d, nullptr);
            const KX_LOGICAL_DEVICE_SUMMARY* summary = nullptr;
            for (uintptr_t at = reinterpret_cast<uintptr_t>(fx.services.LogicalDeviceSummaryList);
                 at != 0 && summary == nullptr;
                 at = reinterpret_cast<const KX_LOGICAL_DEVICE_SUMMARY*>(at)->Next) {
                const auto* s = reinterpret_cast<const KX_LOGICAL_DEVICE_SUMMARY*>(at);
                if (s->DeviceID == m.id) {
                    summary = s;
                }
            }
            ASSERT_NE(summary, nullptr) << std::hex << m.id;
            EXPECT_EQ(summary->State, d->State) << std::hex << m.id;
        }
        KX_ConfigUpdatePending = 0;
        fx.services.DeviceChangeMode = KX_DEVICE_CHANGE_NONE;
    }
}

} // namespace
} // namespace discovery

namespace discovery {
namespace {

// ---------------------------------------------------------------------------------------
// The history walk and the record search read a disk's ring: outside input

struct History : Conflicts {
    std::vector<uint8_t> ring; // a copy of disk 10's ring after several commits
    uint32_t newest = 0;       // ring sector (absolute) of its newest packet

    void SetUp() override
    {
        Conflicts::SetUp();
        Member(10, 0xD10);
        Member(11, 0xD11);
        Boot();
        Create(1, KX_LEVEL_MIRROR, 1, 2, {0xD10, 0xD11});
        Commit();
        Commit();
        Commit();
        const kxtest::FakeDisk& disk = *fx.Disk(10);
        const uint8_t* first = disk.bytes.data() + uint64_t(KX_RING_START_512) * 512;
        ring.assign(first, first + KX_RING_SECTORS_512 * 512);
        newest = ById(0xD10)->PreviousConfigPacketOffset;
    }
    KX_RING_IMAGE Image()
    {
        return {ring.data(), 0};
    }
    uint8_t* Header(uint32_t sector)
    {
        return ring.data() + (sector - KX_RING_START_512) * 512;
    }
};

TEST_F(History, TheWalkFollowsThePreviousPacketsNewestFirst)
{
    const KX_RING_IMAGE image = Image();
    KX_CONFIG_HISTORY_ENTRY entries[KX_CONFIG_HISTORY_MAX_512];
    const uint32_t n = KX_ReadConfigHistory(&image, newest, entries, KX_CONFIG_HISTORY_MAX_512);
    ASSERT_GE(n, 4u) << "every commit left a packet";
    EXPECT_EQ(entries[0].Sector, newest - KX_RING_START_512);
    for (uint32_t i = 1; i < n; ++i) {
        EXPECT_LT(entries[i].Generation, entries[i - 1].Generation) << i;
        EXPECT_EQ(entries[i].HostSerial, kHostSerial);
    }
    // Its newest packet holds the mirror as it is in memory.
    KX_CORE_LOGICAL_DEVICE* found =
        KX_FindConfigRecord(Header(newest), entries[0].Size, Found(model[0]));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(KX_CompareLogicalDevices(found, Found(model[0])), KX_LD_COMPARE_SAME);
    KX_FreeLogicalDevice(found);
    // The walk takes no more than it is allowed.
    EXPECT_EQ(KX_ReadConfigHistory(&image, newest, entries, 2), 2u);
}

TEST_F(History, HostileChainsEndTheWalk)
{
    struct Case {
        const char* name;
        uint32_t previous; // what the newest packet names as its previous one
        uint32_t expected; // entries found
    };
    const Case cases[] = {
        {"names itself", 0, 1},
        {"past the ring", KX_RING_END_512 + 5, 1},
        {"far past the ring", 0xFFFFFFF0u, 1},
        {"into an empty sector", KX_RING_END_512 - 1, 1},
        {"a cycle of two", 1, KX_CONFIG_HISTORY_MAX_512},
    };
    const KX_RING_IMAGE image = Image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> saved = ring;
        uint8_t* header = Header(newest);
        uint32_t previous = c.previous == 0 ? newest : c.previous;
        if (c.previous == 1) {
            // The next packet names the newest one again.
            const uint32_t next = KX_LoadLe32(header + 8);
            KX_StoreLe32(Header(next) + 8, newest);
            previous = next;
        }
        KX_StoreLe32(header + 8, previous);
        std::vector<KX_CONFIG_HISTORY_ENTRY> entries(KX_CONFIG_HISTORY_MAX_512);
        EXPECT_EQ(KX_ReadConfigHistory(&image, newest, entries.data(), KX_CONFIG_HISTORY_MAX_512),
                  c.expected);
        ring = saved;
    }
    // A start outside the ring reads nothing.
    KX_CONFIG_HISTORY_ENTRY one[1];
    EXPECT_EQ(KX_ReadConfigHistory(&image, KX_RING_END_512, one, 1), 0u);
}

// Seeded mutations of a real ring: the walk and the record search stay inside the ring and
// the packet (ASan watches), and a found version is whole.
TEST_F(History, MutatedRingsAreReadWithinTheirBounds)
{
    const std::vector<uint8_t> pristine = ring;
    uint64_t seed = 0x5EED17;
    const auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    const uint32_t packetStart = (newest - KX_RING_START_512) * 512;
    std::vector<KX_CONFIG_HISTORY_ENTRY> entries(KX_CONFIG_HISTORY_MAX_512);
    // The ring image lives in its own exact-size buffer, so an overread is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[ring.size()]);
    for (uint32_t round = 0; round < 3000; ++round) {
        ring = pristine;
        const uint32_t flips = 1 + next() % 8;
        for (uint32_t f = 0; f < flips; ++f) {
            // Mostly the newest packet's header and first record, sometimes anywhere.
            const uint32_t at = next() % 4 != 0 ? packetStart + next() % 1536
                                                : static_cast<uint32_t>(next() % ring.size());
            ring[at] = static_cast<uint8_t>(next());
        }
        if (round % 3 == 0) {
            // Keep the damage sealed, so the record walk runs past the checksum.
            uint8_t* p = ring.data() + packetStart;
            const uint32_t total = KX_LoadLe32(p + 24);
            if (total >= 512 && total <= ring.size() - packetStart) {
                KX_StoreLe64(p, KX_MetaChecksum(p + 12, total - 12));
            }
        }
        std::memcpy(exact.get(), ring.data(), ring.size());
        const KX_RING_IMAGE image = {exact.get(), 0};
        const uint32_t n =
            KX_ReadConfigHistory(&image, newest, entries.data(), KX_CONFIG_HISTORY_MAX_512);
        ASSERT_LE(n, KX_CONFIG_HISTORY_MAX_512);
        for (uint32_t i = 0; i < n && i < 4; ++i) {
            ASSERT_LT(entries[i].Sector, KX_RING_SECTORS_512);
            const uint32_t available = (KX_RING_SECTORS_512 - entries[i].Sector) * 512;
            if (entries[i].Size > available) {
                continue;
            }
            KX_CORE_LOGICAL_DEVICE* found = KX_FindConfigRecord(
                exact.get() + entries[i].Sector * 512, entries[i].Size, Found(model[0]));
            if (found != nullptr) {
                EXPECT_GE(found->first_count, 1u);
                EXPECT_LE(found->second_count, KX_MAX_MEMBERS);
                KX_FreeLogicalDevice(found);
            }
        }
        if (n > 1) {
            KX_CompareConfigHistory(Found(model[0]), n - 1, entries.data(), &image);
        }
    }
}

} // namespace
} // namespace discovery

namespace discovery {
namespace {

// ---------------------------------------------------------------------------------------
// Reinstating a held version, on devices built by hand

struct Reinstate : DiscoveryTest {
    KX_CORE_PHYSICAL_DEVICE* a = nullptr;
    KX_CORE_PHYSICAL_DEVICE* b = nullptr;
    KX_CORE_PHYSICAL_DEVICE* c = nullptr;
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    KX_CORE_LOGICAL_DEVICE* held = nullptr;

    void SetUp() override
    {
        a = AddRecord(0xA1, 10, 1);
        b = AddRecord(0xB1, 11, 1);
        c = AddRecord(0xC1, 12, 1);
        device = AddDevice(1, KX_LEVEL_MIRROR, 1, 2, {a, b});
        held = AddDevice(0, KX_LEVEL_MIRROR, 1, 2, {c, b}, 0x400000);
        held->Id.DeviceID = device->Id.DeviceID;
        device->PacketSourceId = a->Id;
        held->PacketSourceId = c->Id;
        device->HeldDevice = held;
        device->UpdateMarks |= KX_UPDATE_MARK_HELD_VERSION;
    }
    void TearDown() override
    {
        ExpectClean();
    }
};

// Histories with nothing in common reinstate only versions read from one disk.
TEST_F(Reinstate, VersionsFromOneDiskAlwaysBecomeTwoDevices)
{
    const KX_RING_IMAGE none = {nullptr, 0};
    KX_ResolveConfigConflict(&none, &none, device);
    EXPECT_EQ(device->HeldDevice, held) << "different disks, no common packet: held";
    held->PacketSourceId = device->PacketSourceId;
    KX_ResolveConfigConflict(&none, &none, device);
    EXPECT_EQ(device->HeldDevice, nullptr);
    ASSERT_EQ(KX_LogicalDevices[2], held);
    EXPECT_EQ(held->Id.DeviceHandle.Internal, 2u);
    EXPECT_NE(uint64_t{held->Id.DeviceID}, uint64_t{device->Id.DeviceID}) << "a fresh id";
    EXPECT_NE(uint64_t{held->Id.DeviceID}, 0u);
    EXPECT_NE(held->UpdateMarks & KX_UPDATE_MARK_SELECTED, 0u) << "written at the next update";
}

TEST_F(Reinstate, AHeldVersionThatLostItsDataIsFreed)
{
    KX_Element(held, 0, 0)->Flags |= KX_ELEMENT_FAILED;
    KX_Element(held, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    EXPECT_EQ(KX_ReinstateLogicalDevice(device), 0u);
    EXPECT_EQ(device->HeldDevice, nullptr) << "freed (the leak check sees it gone)";
    EXPECT_EQ(KX_LogicalDevices[2], nullptr);
}

TEST_F(Reinstate, WithEveryHandleInUseTheVersionStaysHeld)
{
    for (uint32_t h = 2; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        AddDevice(h, KX_LEVEL_LEGACY, 1, 1, {a});
    }
    EXPECT_EQ(KX_ReinstateLogicalDevice(device), 0u);
    EXPECT_EQ(device->HeldDevice, held);
    // One handle comes free: the next check reinstates it.
    KX_FreeLogicalDevice(KX_LogicalDevices[200]);
    KX_LogicalDevices[200] = nullptr;
    EXPECT_EQ(KX_ReinstateLogicalDevice(device), 1u);
    EXPECT_EQ(KX_LogicalDevices[200], held);
}

} // namespace
} // namespace discovery

namespace discovery {
namespace {

// The comparison names the first difference in the order the merge relies on: identity and
// shape before members, member ids before extents, extents before handles.
TEST_F(Reinstate, TheComparisonNamesTheFirstDifference)
{
    struct Case {
        const char* name;
        void (*change)(KX_CORE_LOGICAL_DEVICE* d, KX_CORE_PHYSICAL_DEVICE* other);
        uint32_t expected;
    };
    const Case cases[] = {
        {"nothing", [](KX_CORE_LOGICAL_DEVICE*, KX_CORE_PHYSICAL_DEVICE*) {}, KX_LD_COMPARE_SAME},
        {"element flags only",
         [](KX_CORE_LOGICAL_DEVICE* d, KX_CORE_PHYSICAL_DEVICE*) {
             KX_Element(d, 0, 1)->Flags = KX_ELEMENT_OFFLINE;
         },
         KX_LD_COMPARE_SAME},
        {"member handle",
         [](KX_CORE_LOGICAL_DEVICE* d, KX_CORE_PHYSICAL_DEVICE*) {
             KX_Element(d, 0, 1)->Disk.DeviceHandle.Internal = 0x9001;
         },
         KX_LD_COMPARE_MEMBER_HANDLE},
        {"extent and handle",
         [](KX_CORE_LOGICAL_DEVICE* d, KX_CORE_PHYSICAL_DEVICE*) {
             KX_Element(d, 0, 1)->Disk.DeviceHandle.Internal = 0x9001;
             KX_Element(d, 0, 0)->DataStart += 8;
         },
         KX_LD_COMPARE_MEMBER_EXTENT},
        {"member id and extent",
         [](KX_CORE_LOGICAL_DEVICE* d, KX_CORE_PHYSICAL_DEVICE* other) {
             KX_Element(d, 0, 0)->DataStart += 8;
             KX_Element(d, 0, 1)->Disk = other->Id;
         },
         KX_LD_COMPARE_MEMBER_ID},
        {"capacity and members",
         [](KX_CORE_LOGICAL_DEVICE* d, KX_CORE_PHYSICAL_DEVICE* other) {
             d->Capacity += 1;
             KX_Element(d, 0, 1)->Disk = other->Id;
         },
         KX_LD_COMPARE_CAPACITY},
        {"level and capacity",
         [](KX_CORE_LOGICAL_DEVICE* d, KX_CORE_PHYSICAL_DEVICE*) {
             d->base_type = KX_LEVEL_VOLUME;
             d->Capacity += 1;
         },
         KX_LD_COMPARE_TYPE},
        {"id and level",
         [](KX_CORE_LOGICAL_DEVICE* d, KX_CORE_PHYSICAL_DEVICE*) {
             d->Id.DeviceID += 1;
             d->base_type = KX_LEVEL_VOLUME;
         },
         KX_LD_COMPARE_ID},
    };
    KX_CORE_LOGICAL_DEVICE* version = AddDevice(0, KX_LEVEL_MIRROR, 1, 2, {a, b});
    for (const Case& c : cases) {
        KX_CopyLogicalDevice(version, device);
        version->HeldDevice = nullptr;
        c.change(version, this->c);
        EXPECT_EQ(KX_CompareLogicalDevices(device, version), c.expected) << c.name;
    }
    KX_FreeLogicalDevice(version);
}

} // namespace
} // namespace discovery

namespace discovery {
namespace {

// A device that goes (deleted, or the core's memory released) takes its held version along.
TEST_F(Reinstate, AHeldVersionGoesWithItsDevice)
{
    KX_LogicalDevices[1] = nullptr;
    KX_FreeLogicalDevice(device);
    // The fixture's leak check at the end sees whether the held version was freed.
}

} // namespace
} // namespace discovery
