// Start-up, rescan and shutdown over a fake bus of member disks: the order in which the
// machines stop, drain, flush, scan, read and commit (the neighbours' doubles record it), the
// physical-device list afterwards, rescans that find disks added, removed and moved, a rescan
// that gives up, and the synchronous task shutdown.
#include <algorithm>
#include <set>

#include "discovery_fixture.h"
#include "kx_runtime.h"
#include "kx_task_control.h"
#include "kx_task_log.h"

namespace discovery {
namespace {

using Calls = std::vector<std::string>;

struct Sequences : DiscoveryTest {
    std::vector<ReportDisk> table;
    void SetUp() override
    {
        UseBuses(1);
        fx.services.ConfigWritesEnabled = 1;
    }
    void TearDown() override
    {
        ExpectClean();
    }
    // A member disk on the bus: reported, and written in the stored formats.
    void Member(uint16_t device, uint64_t id, bool is4K = false, uint16_t port = 0)
    {
        table.push_back({.device = device,
                         .capacity = is4K ? 4096 * 256 : 4096 * MiB512,
                         .is4K = is4K,
                         .port = static_cast<char>('0' + (port != 0 ? port : device % 10))});
        WriteMember(Disk(device, is4K), {.diskId = id});
    }
    void Publish()
    {
        buses[0].report = BuildReport(table);
    }
    size_t IndexOf(const std::string& call) const
    {
        const Calls& calls = kxtest::doubles.calls;
        return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
    }
    // The configuration was read since the mark: some disk's commit sector was read.
    bool CommitsRead(size_t since = 0) const
    {
        for (size_t i = since; i < fx.busIssues.size(); ++i) {
            const kxtest::BusIssue& issue = fx.busIssues[i];
            if ((issue.flags & KX_IOC_FLAG_READ) != 0 &&
                issue.lba ==
                    ((issue.flags & KX_IOC_FLAG_4K) != 0 ? KX_COMMIT_LBA_4K : KX_COMMIT_LBA_512)) {
                return true;
            }
        }
        return false;
    }
    // The drain leaves its mark on the device: the core's own drain now, not a double.
    static bool Drained(uint32_t handle)
    {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        return device != nullptr && (device->TaskControl & KX_TASK_CONTROL_DRAINED) != 0;
    }
    bool Called(const std::string& call) const
    {
        return IndexOf(call) < kxtest::doubles.calls.size();
    }
    void ExpectInOrder(const Calls& wanted)
    {
        size_t last = 0;
        for (const std::string& call : wanted) {
            const size_t at = IndexOf(call);
            ASSERT_LT(at, kxtest::doubles.calls.size()) << call << " not called";
            EXPECT_GE(at, last) << call << " out of order";
            last = at;
        }
    }
    void StartUp()
    {
        Publish();
        ASSERT_EQ(Run(KX_ConfigInit), KX_STATUS_SUCCESS);
        kxtest::doubles.calls.clear();
        buses[0].commands.clear();
        fx.busIssues.clear(); // all completed
    }
};

TEST_F(Sequences, StartUpScansReadsAndCommitsInOrder)
{
    Member(10, 0xD10);
    Member(11, 0xD11, true);
    table.push_back({.device = 12, .capacity = 4096 * MiB512});
    WritePartitionTable(Disk(12), 0x07);
    Publish();

    EXPECT_EQ(Run(KX_ConfigInit), KX_STATUS_SUCCESS);

    // The configuration was committed: the generation after the newest the members had.
    EXPECT_EQ(KX_ConfigGeneration, 6u);
    EXPECT_TRUE(CommitsRead());
    ExpectInOrder({"RestoreSettings:10", "RestoreSettings:12"});
    // The restart chain ran (its once-per-load cache flush walked every handle) and start-up
    // marked its end.
    EXPECT_EQ(KX_RestartFlushCursor, 256u);
    EXPECT_EQ(KX_StartupRestartDone, 1u);
    EXPECT_EQ(KX_ConfigStarted, 1u);
    EXPECT_EQ(KX_InitDone, 1u);
    EXPECT_EQ(KX_ConfigInitComplete, 1u);
    EXPECT_EQ(KX_ArraysImported, 1u);
    EXPECT_NE(KX_SavedDiskRecords, nullptr);
    EXPECT_EQ(fx.services.BusValue[0], 0x40u);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    ASSERT_NE(KX_PeriodicTaskIoc, nullptr);
    EXPECT_EQ(KX_PeriodicTaskIoc->Callback, KX_ClearTouchedMapsDone)
        << "the touched-map task waits for its first turn";

    const auto list = Current();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(list[0]->Id.DeviceID, 0xD10u);
    EXPECT_EQ(list[0]->Capacity, 4096 * MiB512);
    EXPECT_EQ(list[1]->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(list[1]->Id.DeviceID, 0xD11u);
    EXPECT_EQ(list[2]->Type, KX_PD_TYPE_LEGACY);
    EXPECT_EQ(KX_PhysicalMetadataCount, 2u);
}

TEST_F(Sequences, StartUpWithWritesOffOrAHotPlugLeavesTheirStepsOut)
{
    Member(10, 0xD10);
    Publish();
    fx.services.ConfigWritesEnabled = 0;
    KX_HotPlugArrivalPending = 1;
    EXPECT_EQ(Run(KX_ConfigInit), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_RestartFlushCursor, 0u) << "the restart chain did not run";
    EXPECT_EQ(KX_ConfigGeneration, 0u) << "nothing committed";
    EXPECT_EQ(KX_PeriodicTaskIoc, nullptr);
    EXPECT_EQ(KX_InitDone, 1u);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

// A start-up that ran short of memory says so: the configuration was not all read.
TEST_F(Sequences, StartUpReportsAShortageOfMemory)
{
    Member(10, 0xD10);
    Publish();
    void* hog = KX_MALLOC(static_cast<uint32_t>(fx.MallocPoolFreeBytes() - 4096));
    ASSERT_NE(hog, nullptr);
    EXPECT_EQ(Run(KX_ConfigInit), KX_STATUS_NO_MEMORY);
    EXPECT_EQ(KX_InitDone, 1u) << "the core still comes up";
    KX_FREE(hog);
}

TEST_F(Sequences, TheSameDisksInAnotherBusOrderAreFoundAlike)
{
    Member(10, 0xD10);
    Member(11, 0xD11, true);
    Member(12, 0xD12);
    std::reverse(table.begin(), table.end());
    Publish();
    Run(KX_ConfigInit);
    const auto list = Current();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->Id.DeviceID, 0xD12u);
    EXPECT_EQ(list[2]->Id.DeviceID, 0xD10u);
    for (KX_CORE_PHYSICAL_DEVICE* d : list) {
        EXPECT_EQ(d->Type, KX_PD_TYPE_INITIALIZE);
        EXPECT_EQ(d->Capacity, d->Is4K ? 4096 * 256u : 4096 * MiB512);
    }
}

TEST_F(Sequences, ARescanWithoutChangesHoldsIoAndCommitsWithoutReading)
{
    Member(10, 0xD10);
    Member(11, 0xD11);
    StartUp();
    AddDevice(1, KX_LEVEL_MIRROR, 1, 2, {ById(0xD10), ById(0xD11)});
    const auto before = Current();
    const uint64_t generation = KX_ConfigGeneration;
    const size_t issues = fx.busIssues.size();

    EXPECT_EQ(Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); }), KX_STATUS_SUCCESS);

    ExpectInOrder({"RestoreSettings:10"});
    EXPECT_EQ(KX_LogicalDevices[1]->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u)
        << "the scan goes on after the rescan";
    EXPECT_EQ(KX_RouteTable[1].StartIo, KX_StartGenericIo) << "its held I/O was released";
    EXPECT_TRUE(Drained(1));
    EXPECT_EQ(KX_ConfigGeneration, generation + 1) << "committed again";
    EXPECT_FALSE(CommitsRead(issues)) << "the configuration is not read again";
    EXPECT_EQ(buses[0].commands, (std::vector<uint32_t>{KX_CMD_RESCAN, KX_CMD_WRITE_PART_OF_READ}));
    EXPECT_EQ(Current(), before);
    EXPECT_EQ(KX_RescanInProgress, 0u);
    EXPECT_EQ(KX_RescanPhysicalDeviceCount, 0u);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

TEST_F(Sequences, ARescanTakesInAnAddedDisk)
{
    Member(10, 0xD10);
    StartUp();
    Member(11, 0xD11);
    Publish();
    EXPECT_EQ(Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); }), KX_STATUS_SUCCESS);
    EXPECT_TRUE(CommitsRead());
    ASSERT_NE(ById(0xD11), nullptr);
    EXPECT_EQ(ById(0xD11)->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(KX_PhysicalDeviceCount, 2u);
}

TEST_F(Sequences, ARescanDropsARemovedDiskAndReadsAgain)
{
    Member(10, 0xD10);
    Member(11, 0xD11);
    StartUp();
    KX_CORE_LOGICAL_DEVICE* mirror =
        AddDevice(1, KX_LEVEL_MIRROR, 1, 2, {ById(0xD10), ById(0xD11)});
    table.pop_back();
    Publish();
    EXPECT_EQ(Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); }), KX_STATUS_SUCCESS);
    EXPECT_TRUE(CommitsRead());
    EXPECT_EQ(ById(0xD11), nullptr);
    EXPECT_EQ(KX_PhysicalDeviceCount, 1u);
    EXPECT_EQ(KX_Element(mirror, 0, 0)->Disk.DeviceID, 0xD10u);
}

TEST_F(Sequences, AMovedDiskKeepsItsMembershipUnderItsNewHandle)
{
    Member(10, 0xD10);
    Member(11, 0xD11);
    StartUp();
    KX_CORE_LOGICAL_DEVICE* mirror =
        AddDevice(1, KX_LEVEL_MIRROR, 1, 2, {ById(0xD10), ById(0xD11)});
    // Disk 11 now answers as drive 14 on another port.
    table[1].device = 14;
    table[1].port = '4';
    Disk(14).bytes = fx.Disk(11)->bytes;
    Publish();
    EXPECT_EQ(Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); }), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_Element(mirror, 0, 1)->Disk.DeviceID, 0xD11u);
    EXPECT_EQ(KX_Element(mirror, 0, 1)->Disk.DeviceHandle.Internal, 14u);
    EXPECT_EQ(KX_Element(mirror, 0, 1)->Disk.DeviceHandle.Route, 1u);
    EXPECT_EQ(KX_Element(mirror, 0, 0)->Disk.DeviceHandle.Internal, 10u);
    EXPECT_TRUE(CommitsRead());
}

// A task that will not stop: nothing is scanned, the stopped tasks and scans start again and
// the requester learns that the rescan did not happen.
TEST_F(Sequences, ARescanThatGivesUpSaysSoAndRestartsWhatItStopped)
{
    Member(10, 0xD10);
    StartUp();
    AddDevice(1, KX_LEVEL_MIRROR, 1, 1, {ById(0xD10)});
    KX_LogicalDevices[1]->Activity = KX_TASK_STATUS_RUNNING; // a task IOC that will not stop
    EXPECT_EQ(Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); }), KX_STATUS_BUSY);
    KX_LogicalDevices[1]->Activity = 0;
    EXPECT_FALSE(Drained(1));
    EXPECT_TRUE(buses[0].commands.empty()) << "nothing was scanned";
    EXPECT_EQ(KX_TaskShutdownActive, 0u);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

TEST_F(Sequences, ARescanOfAStoppedCoreScansAtOnce)
{
    Member(10, 0xD10);
    StartUp();
    AddDevice(1, KX_LEVEL_MIRROR, 1, 1, {ById(0xD10)});
    KX_CoreRunning = 0;
    EXPECT_EQ(Run(+[](KX_IOC* ioc) { KX_ConfigRescan(ioc); }), KX_STATUS_SUCCESS);
    EXPECT_FALSE(Drained(1));
    EXPECT_EQ(buses[0].rescans, 1u);
    KX_CoreRunning = 1;
}

// Shutdown with tasks and write-back data: tasks stop, I/O drains, the cache is flushed, the
// touched maps of each redundant device are cleared, then the drives' caches are flushed.
TEST_F(Sequences, ShutdownStopsDrainsAndFlushesInOrder)
{
    Member(10, 0xD10);
    Member(11, 0xD11);
    Member(12, 0xD12);
    StartUp();
    KX_CORE_PHYSICAL_DEVICE* a = ById(0xD10);
    KX_CORE_PHYSICAL_DEVICE* b = ById(0xD11);
    KX_CORE_PHYSICAL_DEVICE* c = ById(0xD12);
    AddDevice(1, KX_LEVEL_MIRROR, 1, 2, {a, b}, 0x100000);
    AddDevice(2, KX_LEVEL_PARITY, 1, 3, {a, b, c}, 0x300000);
    AddDevice(3, KX_LEVEL_MIRROR, 2, 1, {a, c}, 0x500000); // striping: not redundant
    const uint64_t generation = KX_ConfigGeneration;

    EXPECT_EQ(Run(KX_ConfigShutdown), KX_STATUS_SUCCESS);

    ExpectInOrder({"DiskFlush:10", "DiskFlush:12"});
    EXPECT_TRUE(Drained(1));
    EXPECT_TRUE(Drained(3));
    EXPECT_EQ(KX_ConfigGeneration, generation) << "the configuration is not written at shutdown";
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);

    // Flag 0x200: the tasks keep running, but I/O still drains and the cache is flushed.
    kxtest::doubles.calls.clear();
    KX_LogicalDevices[1]->TaskControl &= ~KX_TASK_CONTROL_DRAINED;
    KX_IOC* ioc = fx.GetIoc();
    ioc->Flags = KX_IOC_FLAG_RAW;
    EXPECT_EQ(Run(KX_ConfigShutdown, ioc), KX_STATUS_SUCCESS);
    ExpectInOrder({"DiskFlush:10"});
    EXPECT_TRUE(Drained(1));
}

// The synchronous task shutdown hands its block over to the machine it runs: a child still
// waiting for the configuration write lock when the ready queue has drained finds its parent
// intact, and the last of them gives both back.
TEST_F(Sequences, TheSynchronousTaskShutdownOutlivesAWaitForTheLock)
{
    Member(10, 0xD10);
    StartUp();
    AddDevice(1, KX_LEVEL_MIRROR, 1, 1, {ById(0xD10)});
    KX_IOC* holder = fx.GetIoc();
    holder->Callback = +[](KX_IOC*) {};
    KX_GetConfigWriteLock(holder, 1);
    fx.Drain();
    ASSERT_EQ(pConfigWriteLockQueueHead, holder);
    alignas(8) static uint8_t adapter[64];
    KX_GlobalDeviceExtension = reinterpret_cast<KX_DEVICE_EXTENSION*>(adapter);
    const uint32_t free = KX_FreeIocCount;

    KX_BackgroundTaskShutdown(1);

    EXPECT_EQ(kxtest::doubles.calls, (Calls{"InterruptLock", "InterruptUnlock"}));
    EXPECT_EQ(kxtest::doubles.interruptLockDepth, 0u);
    EXPECT_EQ(KX_FreeIocCount, free - 2) << "the block and its waiting child are kept";
    KX_ReleaseConfigWriteLock(holder, __LINE__);
    fx.Drain();
    EXPECT_EQ(KX_FreeIocCount, free);
    EXPECT_EQ(KX_TaskShutdownActive, 1u);
    KX_FreeIoc(holder);
    KX_GlobalDeviceExtension = nullptr;
}

TEST_F(Sequences, RescanComparisonTable)
{
    struct Disk {
        uint64_t id;
        uint16_t device;
        uint32_t state = KX_PD_STATE_ONLINE;
        const char* firmware = "A";
    };
    struct Case {
        const char* name;
        std::vector<Disk> before, after;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        {"same", {{1, 10}, {2, 11}}, {{1, 10}, {2, 11}}, KX_RESCAN_NO_CHANGE},
        {"added", {{1, 10}}, {{1, 10}, {2, 11}}, KX_RESCAN_ADDED},
        {"added while another changed",
         {{1, 10}},
         {{1, 10, KX_PD_STATE_OFFLINE}, {2, 11}},
         KX_RESCAN_ADDED},
        {"removed", {{1, 10}, {2, 11}}, {{1, 10}}, KX_RESCAN_CHANGED},
        {"moved", {{1, 10}}, {{1, 12}}, KX_RESCAN_CHANGED},
        {"state changed", {{1, 10}}, {{1, 10, KX_PD_STATE_OFFLINE}}, KX_RESCAN_CHANGED},
        {"firmware changed", {{1, 10}}, {{1, 10, KX_PD_STATE_ONLINE, "B"}}, KX_RESCAN_CHANGED},
    };
    for (const Case& c : cases) {
        for (const Disk& d : c.before) {
            KX_CORE_PHYSICAL_DEVICE* r = AddRecord(d.id, d.device, 1);
            r->State = d.state;
            r->FirmwareRevision[0] = d.firmware[0];
        }
        std::swap(KX_PhysicalDevices, KX_RescanPhysicalDevices);
        std::swap(KX_PhysicalDeviceCount, KX_RescanPhysicalDeviceCount);
        for (const Disk& d : c.after) {
            KX_CORE_PHYSICAL_DEVICE* r = AddRecord(d.id, d.device, 1);
            r->State = d.state;
            r->FirmwareRevision[0] = d.firmware[0];
        }
        std::swap(KX_PhysicalDevices, KX_RescanPhysicalDevices);
        std::swap(KX_PhysicalDeviceCount, KX_RescanPhysicalDeviceCount);
        EXPECT_EQ(KX_CheckRescanPhysicalDevice(), c.result) << c.name;
        ExpectClean();
    }
}

} // namespace
} // namespace discovery

namespace discovery {
namespace {

// Start-up over many member disks on small block pools. Each disk's settings (and cache flush)
// take blocks beyond its own; start-up ends whatever the pool, sending every disk its settings,
// or, when the pool cannot hold one block per disk for the readers, ends with 48.
struct PoolCase {
    uint32_t iocs;
    uint16_t disks;
    uint32_t status;
};

class StartUpPools : public DiscoveryTest, public ::testing::WithParamInterface<PoolCase> {
  public:
    StartUpPools() : DiscoveryTest(Pool(GetParam().iocs)) {}
    static kxtest::CoreFixtureOptions Pool(uint32_t iocs)
    {
        kxtest::CoreFixtureOptions o = Options();
        o.iocs = iocs;
        o.mallocBytes = 8 << 20;
        return o;
    }
};

TEST_P(StartUpPools, StartUpEndsWithEveryDiskSetUpOrSaysThePoolIsShort)
{
    const PoolCase& c = GetParam();
    UseBuses(1);
    fx.services.ConfigWritesEnabled = 1;
    std::vector<ReportDisk> table;
    for (uint16_t i = 0; i < c.disks; ++i) {
        const uint16_t device = static_cast<uint16_t>(10 + i);
        table.push_back({.device = device,
                         .capacity = 4096 * MiB512,
                         .port = static_cast<char>('0' + device % 10)});
        WriteMember(Disk(device), {.diskId = 0xD00u + i});
    }
    buses[0].report = BuildReport(table);
    EXPECT_EQ(Run(KX_ConfigInit), c.status);
    EXPECT_EQ(KX_InitDone, 1u);
    std::set<uint16_t> portOption;
    for (const std::array<uint32_t, 3>& command : buses[0].pdCommands) {
        if (command[0] == KX_PD_CMD_PORT_OPTION_ON || command[0] == KX_PD_CMD_PORT_OPTION_OFF) {
            portOption.insert(static_cast<uint16_t>(command[1]));
        }
    }
    if (c.status == KX_STATUS_SUCCESS) {
        EXPECT_EQ(portOption.size(), c.disks) << "every disk's settings, to their last packet";
        for (KX_CORE_PHYSICAL_DEVICE* d : Current()) {
            EXPECT_EQ(d->Type, KX_PD_TYPE_INITIALIZE) << d->Id.DeviceHandle.Internal;
        }
    }
    ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Pools, StartUpPools,
                         ::testing::Values(PoolCase{48, 20, KX_STATUS_SUCCESS},
                                           PoolCase{24, 20, KX_STATUS_SUCCESS},
                                           PoolCase{12, 8, KX_STATUS_SUCCESS},
                                           PoolCase{16, 20, KX_STATUS_NO_MEMORY}));

} // namespace
} // namespace discovery
