// Disk initialisation (write command 4), disk features (write command 29) and the drive
// write-cache policy, including drives that must not have their cache controlled.
#include <algorithm>
#include <cstring>

#include "discovery_fixture.h"

namespace discovery {
namespace {

// Also the base for the oversized counts in the bad-list test, so the packet buffer and those
// counts change together.
constexpr uint32_t kPacketBytes = 0x10000;
constexpr uint16_t kEventDeviceDeleted = 1014;

// Drives the initialise and feature machines with hand-built command packets. The one packet
// buffer is reused by successive commands, and words that a command does not write keep their
// former content. TearDown runs ExpectClean, so each test also checks for leftovers.
struct DiskInit : DiscoveryTest {
    std::vector<uint8_t> packet = std::vector<uint8_t>(kPacketBytes, 0);
    void SetUp() override
    {
        fx.services.ConfigWritesEnabled = 1;
    }
    void TearDown() override
    {
        ExpectClean();
    }
    // Writes one list entry, with the DeviceID first and the handle after it. The callers place
    // entries 16 bytes apart.
    void PutId(uint32_t offset, const KX_CORE_PHYSICAL_DEVICE* disk)
    {
        KX_MGMT_DEVICE_ID id{};
        id.DeviceID = disk->Id.DeviceID;
        id.DeviceHandle = disk->Id.DeviceHandle;
        std::memcpy(packet.data() + offset, &id, sizeof(id));
    }
    // The count is at 36, the clear-only word at 40 and the ids from 44 on, so the second disk's
    // id is at 60. Run frees the block, hence a new one for each call.
    uint32_t Initialize(const std::vector<KX_CORE_PHYSICAL_DEVICE*>& disks, uint32_t clearOnly = 0)
    {
        KX_StoreLe32(packet.data(), KX_CMD_INITIALIZE_DEVICE);
        KX_StoreLe32(packet.data() + 36, static_cast<uint32_t>(disks.size()));
        KX_StoreLe32(packet.data() + 40, clearOnly);
        for (size_t i = 0; i < disks.size(); ++i) {
            PutId(static_cast<uint32_t>(44 + 16 * i), disks[i]);
        }
        KX_IOC* ioc = fx.GetIoc();
        ioc->pReadConfigStruct = packet.data();
        return Run(KX_InitializeDevices, ioc);
    }
    // This command has no clear-only word, so its ids start at 40, four bytes earlier than in
    // Initialize. The sub-code is at 32.
    uint32_t Feature(uint32_t subCode, const std::vector<KX_CORE_PHYSICAL_DEVICE*>& disks)
    {
        KX_StoreLe32(packet.data(), KX_CMD_MANAGE_PHYSICAL_DEVICE);
        KX_StoreLe32(packet.data() + 32, subCode);
        KX_StoreLe32(packet.data() + 36, static_cast<uint32_t>(disks.size()));
        for (size_t i = 0; i < disks.size(); ++i) {
            PutId(static_cast<uint32_t>(40 + 16 * i), disks[i]);
        }
        KX_IOC* ioc = fx.GetIoc();
        ioc->pReadConfigStruct = packet.data();
        return Run(KX_UpdateDeviceFeature, ioc);
    }
    uint32_t Resumes() const
    {
        return static_cast<uint32_t>(
            std::count_if(kxtest::doubles.pauseCalls.begin(), kxtest::doubles.pauseCalls.end(),
                          [](const auto& c) {
                              return c.kind == kxtest::ServiceDoubles::PauseCall::ResumeAdapter;
                          }));
    }
    // A member disk with its image behind the bus: the wipe reaches 30 MiB into it.
    KX_CORE_PHYSICAL_DEVICE* Member(uint64_t id, uint16_t device)
    {
        // 0x10000 sectors of 512 bytes are 32 MiB, enough for the wipe. The disk must exist before
        // WriteMember can fill it, and the 12 MiB default of the fixture's Disk would be too
        // short.
        fx.AddDisk(device, 512, 0x10000);
        WriteMember(*fx.Disk(device), {.diskId = id});
        return AddRecord(id, device, 1);
    }
    // Looks at the metadata sector alone; the other wiped sectors are not compared.
    bool Wiped(uint16_t device)
    {
        const uint8_t* meta = fx.Disk(device)->Sector(KX_METADATA_LBA_512);
        return std::all_of(meta, meta + 512, [](uint8_t b) { return b == 0; });
    }
    // Expects metadata whose check passes and, at byte 450, this system's type for the first
    // partition.
    bool FreshMember(uint16_t device)
    {
        kxtest::FakeDisk* disk = fx.Disk(device);
        return KX_CheckMetaData(disk->Sector(KX_METADATA_LBA_512)) == 1 &&
               disk->Sector(0)[450] == KX_BOOT_PARTITION_TYPE;
    }
    uint32_t CallCount(const std::string& call) const
    {
        return static_cast<uint32_t>(
            std::count(kxtest::doubles.calls.begin(), kxtest::doubles.calls.end(), call));
    }
};

TEST_F(DiskInit, WriteCacheDefaultsFollowTheDriveFlags)
{
    struct Case {
        uint32_t drive;
        uint32_t answer;
    };
    // Bits 0x800 and 0x2 ask for the cache on, and 0x4 asks for it off. The last row sets all
    // three together with 0x4000000, and the ban on control wins.
    const std::vector<Case> cases = {{0, KX_WRITE_CACHE_NO_PREFERENCE},
                                     {0x800, KX_WRITE_CACHE_DEFAULT_ON},
                                     {0x2, KX_WRITE_CACHE_DEFAULT_ON},
                                     {0x4, KX_WRITE_CACHE_DEFAULT_OFF},
                                     {0x4000806, KX_WRITE_CACHE_DO_NOT_CONTROL}};
    uint16_t device = 10;
    for (const Case& c : cases) {
        // A drive number of its own for each row, from 10 up, keeps an earlier record from
        // answering the lookup.
        AddRecord(0x100 + device, device, 1)->Features = c.drive;
        EXPECT_EQ(KX_GetDiskWriteCacheDefault(device, 1), c.answer) << std::hex << c.drive;
        ++device;
    }
    // No record has handle 99, and an unknown disk gives no preference, not an error.
    EXPECT_EQ(KX_GetDiskWriteCacheDefault(99, 1), KX_WRITE_CACHE_NO_PREFERENCE);
}

TEST_F(DiskInit, ThePolicyNeverCommandsADriveThatMustNotBeControlled)
{
    KX_CORE_PHYSICAL_DEVICE* free = AddRecord(0x110, 10, 1);
    KX_CORE_PHYSICAL_DEVICE* fixed = AddRecord(0x111, 11, 1);
    fixed->Features = KX_DRIVE_FLAG_NO_CACHE_CONTROL;
    // Three refusals that must stop before the drive is reached: a drive with the no-control flag,
    // a disk that is not in the list, and 0x4002, which is a look-ahead sub-code.
    EXPECT_EQ(KX_UpdateDiskWriteCachePolicy(11, 1, KX_FEATURE_WRITE_CACHE_ON, 1), KX_STATUS_ERROR);
    EXPECT_EQ(KX_UpdateDiskWriteCachePolicy(99, 1, KX_FEATURE_WRITE_CACHE_ON, 1), KX_STATUS_ERROR);
    EXPECT_EQ(KX_UpdateDiskWriteCachePolicy(10, 1, 0x4002, 1), KX_STATUS_ERROR);
    EXPECT_TRUE(gDriveCommands.empty());

    EXPECT_EQ(KX_UpdateDiskWriteCachePolicy(10, 1, KX_FEATURE_WRITE_CACHE_ON, 1),
              KX_STATUS_SUCCESS);
    // Bit 0x2 follows on or off and bit 0x4 follows the last argument, the default marker. On with
    // 1 gives 0x7; off with 0 gives 0x1 below.
    EXPECT_EQ(free->DiskWriteCacheFlag, 0x7);
    EXPECT_EQ(free->DiskFlags & 0x9, 0x9u);
    EXPECT_EQ(KX_UpdateDiskWriteCachePolicy(10, 1, KX_FEATURE_WRITE_CACHE_OFF, 0),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(free->DiskWriteCacheFlag, 0x1);
    EXPECT_EQ(free->DiskFlags & 0x9, 0u);
    gDriveCommandAnswer = 0; // the drive refuses
    EXPECT_EQ(KX_UpdateDiskWriteCachePolicy(10, 1, KX_FEATURE_WRITE_CACHE_ON, 1), KX_STATUS_ERROR);
    EXPECT_EQ(free->DiskWriteCacheFlag, 0x1) << "a failed command changes nothing";
    // The refused third command is listed too, because the fake drive logs a command before
    // answering it.
    EXPECT_EQ(gDriveCommands, (std::vector<std::pair<uint32_t, uint32_t>>{
                                  {10, 0x4000}, {10, 0x4001}, {10, 0x4000}}));
}

TEST_F(DiskInit, ADedicatedSpareFollowsTheFirstUsableMember)
{
    KX_CORE_PHYSICAL_DEVICE* a = AddRecord(0x110, 10, 1);
    KX_CORE_PHYSICAL_DEVICE* b = AddRecord(0x111, 11, 1);
    KX_CORE_PHYSICAL_DEVICE* spare = AddRecord(0x112, 12, 1);
    spare->Features = 0x800;
    KX_CORE_LOGICAL_DEVICE* mirror = AddDevice(1, KX_LEVEL_MIRROR, 1, 2, {a, b});
    KX_Element(mirror, 0, 0)->Flags = KX_ELEMENT_FAILED; // not usable: b decides
    b->DiskWriteCacheFlag = KX_WCF_APPLIED;              // the user switched its cache off
    // The deciding member has the applied bit without the on bit, so the spare is switched off
    // with 0x4001 although its own Features ask for on.
    EXPECT_EQ(KX_FindAndUpdatePDWriteCacheForQRT(mirror, &spare->Id), 1u);
    EXPECT_EQ(gDriveCommands.back(), (std::pair<uint32_t, uint32_t>{12, 0x4001}));
    EXPECT_EQ(spare->DiskWriteCacheFlag & KX_WCF_DEFAULT, 0);
    // A member on the default policy: the spare follows its own default.
    b->DiskWriteCacheFlag = KX_WCF_APPLIED | KX_WCF_DEFAULT;
    EXPECT_EQ(KX_FindAndUpdatePDWriteCacheForQRT(mirror, &spare->Id), 1u);
    EXPECT_EQ(gDriveCommands.back(), (std::pair<uint32_t, uint32_t>{12, 0x4000}));
    // The ban is looked at on the spare itself: the call returns 0 and the command count stays
    // where it was.
    spare->Features = KX_DRIVE_FLAG_NO_CACHE_CONTROL;
    const size_t calls = gDriveCommands.size();
    EXPECT_EQ(KX_FindAndUpdatePDWriteCacheForQRT(mirror, &spare->Id), 0u);
    EXPECT_EQ(gDriveCommands.size(), calls);
}

TEST_F(DiskInit, BadListsAreRefusedAndTheAdapterStillResumes)
{
    KX_StoreLe32(packet.data() + 36, 0);
    KX_IOC* ioc = fx.GetIoc();
    ioc->pReadConfigStruct = packet.data();
    EXPECT_EQ(Run(KX_InitializeDevices, ioc), KX_STATUS_INVALID_PARAMETER);
    // 0xFFFFFFFF would overflow a 32-bit product with the 16-byte entry size. The other count is
    // (65536 - 44) / 16 + 1 = 4094, one entry more than the packet holds.
    for (uint32_t count : {0xFFFFFFFFu, (kPacketBytes - 44) / 16 + 1}) {
        KX_StoreLe32(packet.data() + 36, count);
        ioc = fx.GetIoc();
        ioc->pReadConfigStruct = packet.data();
        EXPECT_EQ(Run(KX_InitializeDevices, ioc), KX_STATUS_INVALID_PARAMETER) << count;
        // The feature machine reads its sub-code here, so a valid one leaves the count as the
        // reason for the refusal.
        KX_StoreLe32(packet.data() + 32, KX_FEATURE_WRITE_CACHE_ON);
        ioc = fx.GetIoc();
        ioc->pReadConfigStruct = packet.data();
        EXPECT_EQ(Run(KX_UpdateDeviceFeature, ioc), KX_STATUS_INVALID_PARAMETER) << count;
    }
    // One resume for the empty list and one for each of the two oversized counts. The feature runs
    // in between add none.
    EXPECT_EQ(Resumes(), 3u);
    EXPECT_TRUE(kxtest::doubles.calls.empty());
}

TEST_F(DiskInit, OneMemberOfAMirrorLeavesItDegraded)
{
    KX_CORE_PHYSICAL_DEVICE* a = Member(0x110, 10);
    KX_CORE_PHYSICAL_DEVICE* b = Member(0x111, 11);
    KX_CORE_LOGICAL_DEVICE* mirror = AddDevice(1, KX_LEVEL_MIRROR, 1, 2, {a, b});

    EXPECT_EQ(Initialize({a}), KX_STATUS_SUCCESS);

    EXPECT_EQ(KX_LogicalDevices[1], mirror);
    // The member is taken out by clearing its id in the element; the element itself stays in the
    // mirror.
    EXPECT_EQ(KX_Element(mirror, 0, 0)->Disk.DeviceID, 0u);
    EXPECT_EQ(mirror->State, KX_LD_STATE_CRITICAL);
    EXPECT_EQ(mirror->HoldQueue.pHead, nullptr) << "what was held went out again";
    EXPECT_NE(mirror->TaskControl & KX_TASK_CONTROL_DRAINED, 0u) << "drained before the change";
    EXPECT_NE(KX_RouteTable[1].StartIo, nullptr) << "the changed mirror's routes are set again";
    EXPECT_TRUE(FreshMember(10));
    EXPECT_FALSE(Wiped(11));
    EXPECT_EQ(KX_ConfigGeneration, 1u) << "the change was committed";
    // The sum of 0x4, 0x8 and 0x10. The last two are the bits that explicit cache and look-ahead
    // commands clear in the feature table at the end of these tests.
    EXPECT_EQ(a->DiskFlags, 0x1Cu);
    // A drive without a cache preference gets the single switch-on command; one with a default
    // gets a second command, as a later test shows.
    EXPECT_EQ(gDriveCommands, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 0x4000}}));
    EXPECT_EQ(EventCount(KX_EVENT_DISK_INITIALIZED), 1u);
    EXPECT_EQ(Resumes(), 1u);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

TEST_F(DiskInit, TheDisksLegacyDeviceGoes)
{
    fx.AddDisk(10, 512, 0x10000);
    // With id 0 on both the record and the element, the handle is what ties the disk to its
    // device.
    KX_CORE_PHYSICAL_DEVICE* a = AddRecord(0, 10, 1);
    a->Type = KX_PD_TYPE_LEGACY;
    KX_CORE_LOGICAL_DEVICE* legacy = AddDevice(4, KX_LEVEL_LEGACY, 1, 1, {a});
    KX_Element(legacy, 0, 0)->Disk.DeviceID = 0;
    EXPECT_EQ(Initialize({a}), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_LogicalDevices[4], nullptr);
    EXPECT_EQ(EventCount(kEventDeviceDeleted), 1u);
}

// Two members of one RAID5 in one command: the first disk's pass nulls both and deletes the
// failed array; the second finds no array left (its list is taken under the lock and checked
// again after every wait for it).
TEST_F(DiskInit, TwoMembersOfAParityArrayAreTakenOutInOnePass)
{
    KX_CORE_PHYSICAL_DEVICE* a = Member(0x110, 10);
    KX_CORE_PHYSICAL_DEVICE* b = Member(0x111, 11);
    KX_CORE_PHYSICAL_DEVICE* c = Member(0x112, 12);
    AddDevice(2, KX_LEVEL_PARITY, 1, 3, {a, b, c});
    // A parity array of three members cannot survive the loss of two, so it is deleted, not left
    // degraded. Each disk still gets its own initialised event.
    EXPECT_EQ(Initialize({a, b}), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_LogicalDevices[2], nullptr);
    EXPECT_EQ(EventCount(kEventDeviceDeleted), 1u);
    EXPECT_TRUE(FreshMember(10));
    EXPECT_TRUE(FreshMember(11));
    EXPECT_EQ(EventCount(KX_EVENT_DISK_INITIALIZED), 2u);
}

TEST_F(DiskInit, TwoMembersWhoseTaskStopsOverlapStayConsistent)
{
    KX_CORE_PHYSICAL_DEVICE* a = Member(0x110, 10);
    KX_CORE_PHYSICAL_DEVICE* b = Member(0x111, 11);
    KX_CORE_PHYSICAL_DEVICE* c = Member(0x112, 12);
    KX_CORE_LOGICAL_DEVICE* array = AddDevice(2, KX_LEVEL_PARITY, 1, 3, {a, b, c});
    // Both disks' task stops are outstanding at once (a scan step runs on the array, and both
    // wait for its end), so both counted the array; the first to go on deletes it.
    array->Activity = KX_TASK_STATUS_SCANNING;
    // The packet is built by hand because Run would drain and advance time to the end, while this
    // test has to step in between. Offsets 44 and 60 are the first two list entries.
    KX_StoreLe32(packet.data() + 36, 2);
    PutId(44, a);
    PutId(60, b);
    KX_IOC* ioc = fx.GetIoc();
    ioc->pReadConfigStruct = packet.data();
    done = false;
    ioc->Callback = +[](KX_IOC*) { gCurrent->done = true; };
    KX_InitializeDevices(ioc);
    fx.Drain();
    // ShutdownIoc heads the chain of blocks waiting for the array's task to end, linked through
    // pWaitNext. Both must be present before they are followed below.
    ASSERT_NE(array->ShutdownIoc, nullptr);
    ASSERT_NE(array->ShutdownIoc->pWaitNext, nullptr);
    const std::vector<KX_IOC*> held = {array->ShutdownIoc, array->ShutdownIoc->pWaitNext};
    EXPECT_EQ(held[1]->pWaitNext, nullptr);
    // The scan step ends, and the waiters go on one after the other.
    array->ShutdownIoc = nullptr;
    array->Activity = 0;
    // Cutting the link releases the first waiter alone. Draining before the second is scheduled
    // makes sure that the array is already deleted when the second goes on.
    held[0]->pWaitNext = nullptr;
    KX_ScheduleCallback(held[0]);
    fx.Drain();
    EXPECT_EQ(KX_LogicalDevices[2], nullptr) << "the first disk's pass deleted the array";
    KX_ScheduleCallback(held[1]);
    fx.Drain();
    ASSERT_TRUE(done);
    EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
    // Without Run the block belongs to the test, which gives it back once the status has been
    // read.
    KX_FreeIoc(ioc);
    EXPECT_EQ(EventCount(kEventDeviceDeleted), 1u) << "the deleted array is not touched again";
}

TEST_F(DiskInit, ADriveThatMustNotBeControlledKeepsItsCache)
{
    KX_CORE_PHYSICAL_DEVICE* a = Member(0x110, 10);
    // The drive asks for its cache on by default but also forbids control. The ban comes first, so
    // not even the general switch-on command is sent.
    a->Features = KX_DRIVE_FLAG_NO_CACHE_CONTROL | 0x800;
    EXPECT_EQ(Initialize({a}), KX_STATUS_SUCCESS);
    EXPECT_TRUE(gDriveCommands.empty());
    // A drive with a default: switched on, then set by the default policy.
    KX_CORE_PHYSICAL_DEVICE* b = Member(0x111, 11);
    b->Features = 0x4;
    EXPECT_EQ(Initialize({b}), KX_STATUS_SUCCESS);
    EXPECT_EQ(gDriveCommands,
              (std::vector<std::pair<uint32_t, uint32_t>>{{11, 0x4000}, {11, 0x4001}}));
    // 0x5 is the applied bit and the default marker without the on bit: the drive was switched off
    // by its own default.
    EXPECT_EQ(b->DiskWriteCacheFlag & 0x7, 0x5);
}

TEST_F(DiskInit, AFailedWriteIsReportedAndNotCalledInitialised)
{
    KX_CORE_PHYSICAL_DEVICE* a = Member(0x110, 10);
    // The write fails at the metadata sector. The caller sees the general I/O error, not the
    // drive's medium error, and the adapter must resume all the same.
    fx.Disk(10)->InjectError(KX_METADATA_LBA_512, 1, KX_STATUS_MEDIUM_ERROR);
    EXPECT_EQ(Initialize({a}), KX_STATUS_IO_ERROR);
    EXPECT_EQ(EventCount(KX_EVENT_DISK_INITIALIZED), 0u);
    EXPECT_EQ(EventCount(KX_EVENT_DISK_INITIALIZE_FAILED), 1u);
    EXPECT_EQ(Resumes(), 1u);
    // A disk that is not there.
    KX_CORE_PHYSICAL_DEVICE ghost{};
    // This record is in no list, so the machine receives a handle that it cannot look up.
    ghost.Id.DeviceHandle = {77, 1};
    EXPECT_EQ(Initialize({&ghost}), KX_STATUS_NO_DEVICE);
}

TEST_F(DiskInit, ClearOnlyWipesWithoutANewBootRecord)
{
    KX_CORE_PHYSICAL_DEVICE* a = Member(0x110, 10);
    a->SpareFlags = KX_PD_SPARE_GLOBAL;
    // Taken as a copy before the command runs, so that the sector can be compared with its former
    // content afterwards.
    const std::vector<uint8_t> boot(fx.Disk(10)->Sector(0), fx.Disk(10)->Sector(0) + 512);
    EXPECT_EQ(Initialize({a}, 1), KX_STATUS_SUCCESS);
    // A cleared disk drops out of its former roles in memory as well: its type becomes unknown and
    // its global spare flag goes.
    EXPECT_EQ(a->Type, KX_PD_TYPE_UNKNOWN);
    EXPECT_EQ(a->SpareFlags, 0u);
    EXPECT_TRUE(Wiped(10));
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), fx.Disk(10)->Sector(0)))
        << "no boot record written";
}

TEST_F(DiskInit, FeatureSubCodesSetFlagsPostEventsAndReachTheMetadata)
{
    struct Case {
        uint32_t subCode;
        uint32_t flagsBefore;
        uint32_t flagsAfter;
        uint8_t cacheAfter;
        uint16_t event; // 0: none
    };
    const uint32_t cacheOn = KX_DISK_REPORTED_WRITE_CACHE;
    const uint32_t aheadOn = KX_DISK_REPORTED_LOOKAHEAD;
    // Explicit commands clear the default bits 0x8 and 0x10, and the reported bits survive. In
    // these rows an event is posted when the drive's reported state differs from the one
    // commanded: 0x4000 posts one without the reported cache bit and none with it. Sub-code 0x4022
    // goes back to the drive's default.
    const std::vector<Case> cases = {
        {0x4000, 0x8, 0x1, 0x3, KX_EVENT_WRITE_CACHE_ENABLED},
        {0x4000, cacheOn | 0x8, cacheOn | 0x1, 0x3, 0},
        {0x4001, cacheOn | 0x9, cacheOn, 0x1, KX_EVENT_WRITE_CACHE_DISABLED},
        {0x4002, 0x10, 0x2, 0, KX_EVENT_LOOKAHEAD_ENABLED},
        {0x4003, aheadOn | 0x12, aheadOn, 0, KX_EVENT_LOOKAHEAD_DISABLED},
        {0x401B, 0, 0x4, 0, 0},
        {0x401C, 0x4, 0, 0, 0},
        {0x4022, 0, 0x9, 0x7, 0},
    };
    uint16_t device = 10;
    for (const Case& c : cases) {
        KX_CORE_PHYSICAL_DEVICE* disk = Member(0x100 + device, device);
        disk->DiskFlags = c.flagsBefore;
        // Bit 0x800 asks for the cache on, which is why the 0x4022 row ends with on and default
        // both set.
        disk->Features = 0x800;
        fx.events.clear();
        kxtest::doubles.calls.clear();
        EXPECT_EQ(Feature(c.subCode, {disk}), KX_STATUS_SUCCESS);
        EXPECT_EQ(disk->DiskFlags, c.flagsAfter) << std::hex << c.subCode;
        EXPECT_EQ(disk->DiskWriteCacheFlag, c.cacheAfter) << std::hex << c.subCode;
        EXPECT_EQ(fx.events.size(), c.event != 0 ? 1u : 0u) << std::hex << c.subCode;
        if (c.event != 0 && !fx.events.empty()) {
            EXPECT_EQ(fx.events[0].code, c.event);
        }
        // The metadata sector keeps the low half of the new flags.
        const KX_METADATA_SECTOR meta = ReadMetadata(*fx.Disk(device));
        // The reported bits live in the high half and are masked out of the comparison.
        EXPECT_EQ(meta.DiskFlags & 0xFFFF, c.flagsAfter & 0xFFFF) << std::hex << c.subCode;
        EXPECT_EQ(KX_CheckMetaData(fx.Disk(device)->Sector(KX_METADATA_LBA_512)), 1u);
        ++device;
    }
    // Non-members and absent disks: flags only, or nothing.
    KX_CORE_PHYSICAL_DEVICE* legacy = AddRecord(0, 30, 1);
    legacy->Type = KX_PD_TYPE_LEGACY;
    KX_CORE_PHYSICAL_DEVICE ghost{};
    ghost.Id.DeviceHandle = {77, 1};
    // Taken just before the command, so that equality afterwards shows that no disk request was
    // issued.
    const size_t issues = fx.busIssues.size();
    // An absent disk is passed over here and the command still succeeds, whereas Initialize
    // answers the same disk with KX_STATUS_NO_DEVICE.
    EXPECT_EQ(Feature(0x401B, {legacy, &ghost}), KX_STATUS_SUCCESS);
    EXPECT_EQ(legacy->DiskFlags, 0x4u);
    EXPECT_EQ(fx.busIssues.size(), issues) << "no metadata written";
}

} // namespace
} // namespace discovery
