// The unit table, the timer list of the core's delayed blocks, the keyed buffer tables, the
// platform-service record, pausing, refresh and rescan, adapter control and the requests a
// secondary adapter gets.
#include <memory>
#include <thread>
#include <vector>

#include "kx_runtime_services.h"
#include "kx_status.h"
#include "win_fixture.h"

namespace wintest {
namespace {

class ServicesTest : public WinTest {
  protected:
    // A second SATA adapter, ready, beside the started core's one; the core then counts as
    // not initialised, as it does on a secondary adapter.
    platform::Adapter* AddSecondaryAdapter()
    {
        auto disk = std::make_shared<fake::FakeDisk>("disk1", store_, false);
        machine_->Plug(disk);
        platform::Adapter* second = platform_->AddAdapter(disk, 1);
        second->config.SynchronizationModel = StorSynchronizeFullDuplex;
        auto* ext = static_cast<KX_DEVICE_EXTENSION*>(second->extension);
        ext->AdapterKind = KX_ADAPTER_KIND_SATA;
        ext->Ready = 1;
        KX_CoreInitDone = 0;
        return second;
    }
};

TEST_F(ServicesTest, UnitTableFollowsTheSummariesAndKeepsArraysAndOpticalDrivesApart)
{
    doubles.opticalCount = 9;
    std::vector<Unit> units = {
        {1, 0x10, 0x100000},
        {5, 0x50, 0x100000, 7158, 0x200, 0, 0x200}, // not presented: skipped, the walk goes on
        {60, 0x60, 0x100000},
        {7, 0x70, 0x100000},
        {61, 0x61, 0x100000}, // ends the walk
        {8, 0x80, 0x100000},
    };
    StartCore(units);
    EXPECT_EQ(KX_LunLookup(0, 2, 0, nullptr), 1u);
    EXPECT_EQ(KX_LunLookup(0, 6, 0, nullptr), KX_LUN_NONE);
    EXPECT_EQ(KX_LunLookup(0, 61, 0, nullptr), 60u) << "array 60 keeps its entry";
    EXPECT_EQ(KX_LunTable[60].Id, 0x60u);
    EXPECT_EQ(KX_LunLookup(0, 8, 0, nullptr), 7u);
    EXPECT_EQ(KX_LunLookup(0, 9, 0, nullptr), KX_LUN_NONE) << "after the walk ended";
    EXPECT_EQ(KX_LunLookup(0, 62, 0, nullptr), KX_LUN_NONE);
    EXPECT_EQ(KX_LunLookup(1, 0, 0, nullptr), KX_LUN_CONFIG);
    // Eight optical drives at most, after the arrays.
    for (uint32_t n = 0; n < 8; ++n) {
        EXPECT_EQ(KX_LunLookup(2, uint8_t(n), 0, nullptr), 61 + n);
        EXPECT_EQ(KX_LunTable[61 + n].DeviceType, 5);
    }
    EXPECT_EQ(KX_LunLookup(2, 8, 0, nullptr), KX_LUN_NONE);
    for (uint32_t i = 0; i < KX_LUN_TABLE_ENTRIES; ++i) {
        EXPECT_NE(KX_LunTable[KX_LUN_NONE].Key, KX_LunTable[i].Key == 0xFFFF ? 0u : 0xFFFFFFFFu);
    }
    EXPECT_EQ(KX_LunTable[KX_LUN_NONE].Handle, 0);

    // A rebuild without arrays keeps only the configuration unit.
    KX_OsServicesRecord.LogicalDeviceSummaryList = nullptr;
    doubles.opticalCount = 0;
    KXInitLogicalArrays();
    for (uint32_t i = 1; i < KX_LUN_TABLE_ENTRIES; ++i) {
        EXPECT_EQ(KX_LunTable[i].Key, 0xFFFFu);
    }
    EXPECT_EQ(KX_LunLookup(1, 0, 0, nullptr), KX_LUN_CONFIG);
}

struct TimerProbe {
    KX_IOC ioc;
    uint8_t area[64];
};
std::vector<int>* g_fired;

void TimerFired(KX_IOC* ioc)
{
    g_fired->push_back(int(ioc->Lba));
}

TEST_F(ServicesTest, TimerListFiresInExpiryOrderNewestFirstAndRebasesNearTheTop)
{
    std::vector<int> fired;
    g_fired = &fired;
    std::vector<TimerProbe> probes(4);
    for (int i = 0; i < 4; ++i) {
        probes[i].ioc.pExtension = probes[i].area;
        probes[i].ioc.Lba = uint64_t(i);
        probes[i].ioc.Callback = TimerFired;
    }
    KX_TimerTicks = 0;
    KX_TimerInsert(&probes[0].ioc, 90);
    KX_TimerInsert(&probes[1].ioc, 30);
    KX_TimerInsert(&probes[2].ioc, 90); // same expiry as 0, newer: fires first
    KX_TimerInsert(&probes[3].ioc, 1);
    auto tick = [] {
        KX_TimerTicks += 30;
        KX_TimerExpire();
    };
    tick(); // 30: 1 ms is below 30
    EXPECT_EQ(fired, (std::vector<int>{3}));
    tick(); // 60: 30 is below
    EXPECT_EQ(fired, (std::vector<int>{3, 1}));
    tick(); // 90: 90 is not below 90
    EXPECT_EQ(fired.size(), 2u);
    tick();
    EXPECT_EQ(fired, (std::vector<int>{3, 1, 2, 0}));
    EXPECT_EQ(probes[0].ioc.Status, 1u);

    // Near the top of the count the list is rebased; an empty list is not.
    KX_TimerTicks = 0xFFFFF000u;
    KX_TimerExpire();
    EXPECT_EQ(KX_TimerTicks, 0xFFFFF000u);
    KX_TimerInsert(&probes[0].ioc, 100);
    KX_TimerExpire();
    EXPECT_EQ(KX_TimerTicks, 0u);
    KX_TimerTicks = 90;
    KX_TimerExpire();
    EXPECT_EQ(fired.size(), 4u);
    KX_TimerTicks = 101;
    KX_TimerExpire();
    EXPECT_EQ(fired.size(), 5u);
    g_fired = nullptr;
}

// The timer list is the global adapter's, guarded by its interrupt lock: a checked build stops
// (the platform records the breakpoint) at an insert or an expiry made without it, except in a
// crash dump, which runs on one processor without the lock.
TEST_F(ServicesTest, TheTimerListTouchedWithoutTheInterruptLockStopsACheckedBuild)
{
    StartCore({});
    TimerProbe probe;
    probe.ioc.pExtension = probe.area;
    probe.ioc.Callback = [](KX_IOC*) {};
    struct Case {
        const char* name;
        bool locked;
        uint32_t dump;
        size_t stops; // one for the insert, one for the expiry
    };
    for (const Case& c : {Case{"under the lock", true, 0, 0}, Case{"without it", false, 0, 2},
                          Case{"in a crash dump", false, 1, 0}}) {
        SCOPED_TRACE(c.name);
        KX_DumpMode = c.dump;
        const bool taken = c.locked && KX_AcquireInterruptLock();
        EXPECT_EQ(taken, c.locked);
        probe.ioc.Status = 0;
        KX_TimerInsert(&probe.ioc, 10);
        KX_TimerTicks += 30;
        KX_TimerExpire();
        if (taken) {
            KX_ReleaseInterruptLock();
        }
        EXPECT_EQ(probe.ioc.Status, 1u) << "the block fired all the same";
        size_t stops = 0;
        for (const auto& f : platform_->Faults()) {
            stops += f.what == "DbgBreakPoint" ? 1 : 0;
        }
        EXPECT_EQ(stops, c.stops);
        platform_->ClearFaults();
    }
    KX_DumpMode = 0;
}

TEST_F(ServicesTest, KeyedBufferTableStoresCopiesByKey)
{
    StartCore({});
    KX_KEYED_BUFFER_ENTRY entries[2] = {};
    KX_KEYED_BUFFER_TABLE table = {2, 1, 0, entries};
    uint8_t command[512] = {};
    uint32_t code = 0x100C, count = 10;
    std::memcpy(command, &code, 4);
    std::memcpy(command + 24, &count, 4);
    EXPECT_EQ(KX_StoredCommandSize(command, sizeof(command)), 332u);
    EXPECT_EQ(KX_KeyedBufferAdd(&table, 7, command, sizeof(command), 10), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_KeyedBufferAdd(&table, 7, command, sizeof(command), 10), KX_STATUS_DUPLICATE_KEY);
    EXPECT_EQ(KX_KeyedBufferAdd(&table, 8, command, sizeof(command), 10), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_KeyedBufferAdd(&table, 9, command, sizeof(command), 10), KX_STATUS_NO_MEMORY)
        << "full";
    EXPECT_EQ(table.Sequence, 3u);
    EXPECT_EQ(doubles.allocations.size(), 2u);
    KX_KeyedBufferRemove(&table, 7);
    KX_KeyedBufferRemove(&table, 7);
    EXPECT_EQ(doubles.allocations.size(), 1u);
    doubles.mallocFailAfter = 0;
    EXPECT_EQ(KX_KeyedBufferAdd(&table, 9, command, sizeof(command), 10), KX_STATUS_NO_MEMORY);
    KX_KeyedBufferRemove(&table, 8);
    // A record that says it is longer than what was received is refused, whole: a firmware
    // record (16,556 bytes) in a 992-byte packet record, a list of 10 in 331 bytes.
    doubles.mallocFailAfter = UINT32_MAX;
    const uint32_t firmware = 0x1014;
    uint8_t small[992] = {};
    std::memcpy(small, &firmware, 4);
    EXPECT_EQ(KX_KeyedBufferAdd(&table, 10, small, sizeof(small), 10), KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KX_KeyedBufferAdd(&table, 11, command, 331, 10), KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(doubles.allocations.size(), 0u) << "nothing was stored";
    KX_KEYED_BUFFER_TABLE none = {0, 1, 0, nullptr};
    EXPECT_EQ(KX_KeyedBufferAdd(&none, 1, command, sizeof(command), 10), KX_STATUS_NO_MEMORY);
    ExpectQuiet();
}

// A stored command's size comes from its own words; it is taken only when it lies within what
// was received, and nothing is read or allocated past that.
TEST_F(ServicesTest, AStoredCommandIsNoLargerThanWhatWasReceived)
{
    StartCore({});
    struct Case {
        const char* name;
        uint32_t code, countAt, count, received, size;
    } cases[] = {
        {"plain read", 0x1001, 0, 0, 172, 172},
        {"plain read, short", 0x1001, 0, 0, 171, 0},
        {"transform query of 10", 0x100C, 24, 10, 332, 332},
        {"transform query past the packet", 0x100C, 24, 100, 992, 0},
        {"transform query whose count wraps", 0x100C, 24, 0x10000000, 992, 0},
        {"create query of 3", 0x100D, 8, 3, 992, 220},
        {"create query, count cut off", 0x100D, 8, 3, 8, 0},
        {"SMART log read", 0x1014, 0, 0, 992, 0},
        {"SMART log read, whole", 0x1014, 0, 0, 16556, 16556},
    };
    std::vector<uint8_t> command(16556, 0);
    for (const Case& c : cases) {
        std::fill(command.begin(), command.end(), 0);
        std::memcpy(command.data(), &c.code, 4);
        if (c.countAt != 0) {
            std::memcpy(command.data() + c.countAt, &c.count, 4);
        }
        EXPECT_EQ(KX_StoredCommandSize(command.data(), c.received), c.size) << c.name;
    }
    KX_KEYED_BUFFER_ENTRY entries[1] = {};
    KX_KEYED_BUFFER_TABLE table = {1, 1, 0, entries};
    uint32_t code = 0x100C, count = 100;
    std::memcpy(command.data(), &code, 4);
    std::memcpy(command.data() + 24, &count, 4);
    EXPECT_EQ(KX_KeyedBufferAdd(&table, 5, command.data(), 992, 10), KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entries[0].Key, 0u);
    EXPECT_TRUE(doubles.allocations.empty());
    ExpectQuiet();
}

TEST_F(ServicesTest, ServiceRecordIsFilledForTheCore)
{
    StartCore({});
    const KX_OS_SERVICES& s = KX_OsServicesRecord;
    EXPECT_EQ(doubles.initializeCalls, 1u);
    EXPECT_EQ(s.IocExtensionSize, 28u);
    EXPECT_EQ(s.StackMemoryId, 10);
    EXPECT_EQ(s.BusCount, 1u);
    EXPECT_NE(s.BusStartIo[0], nullptr);
    EXPECT_EQ(s.BusStartIo[1], nullptr);
    EXPECT_STREQ(s.ControllerName, "T260_PCH_A186");
    EXPECT_EQ(s.ConfigWritesEnabled, 1u);
    EXPECT_EQ(s.DeviceChangeMode, 5u);
    EXPECT_EQ(s.HostSerialNumber, 0x0000A1B2C3D4E5F6ull) << "kept from discovery";
    EXPECT_EQ(KX_AlarmNotifyEnabled, 1u);
    uint32_t a = 0, b = 9, third = 77, c = 0, d = 0, table[20] = {};
    s.GetLimits(&a, &b, &third, &c, &d, table);
    EXPECT_EQ(a, 0u) << "no battery-backed memory: no write-back";
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(third, 77u);
    EXPECT_EQ(c, 4320u);
    EXPECT_EQ(d, 1440u);
    EXPECT_EQ(table[0], 80u);
    EXPECT_EQ(table[19], 42u);
}

TEST_F(ServicesTest, PauseResumeAndRefresh)
{
    StartCore({{1, 0x10, 0x100000}});
    EXPECT_EQ(KX_PauseGlobalAdapter(0), 1u);
    EXPECT_TRUE(adapter_->Paused());
    EXPECT_EQ(KX_ResumeGlobalAdapter(1), 0u) << "a shared resume does not end a held pause";
    EXPECT_TRUE(adapter_->Paused());
    EXPECT_EQ(KX_ResumeGlobalAdapter(0), 1u);
    EXPECT_FALSE(adapter_->Paused());
    EXPECT_EQ(KX_AdapterPaused, 0u);

    // Refresh while paused: the table is rebuilt at once.
    EXPECT_EQ(KX_PauseGlobalAdapter(0), 1u);
    summaries_[0].Capacity = 0x200000;
    KX_ResumeAfterRefresh = 1;
    KX_RefreshUnits();
    EXPECT_EQ(KX_LunTable[1].Capacity, 0x200000u);
    EXPECT_FALSE(adapter_->Paused());

    // Refresh without a free core block: rebuilt at once as well, no block assumed.
    KX_FreeIocStack = nullptr;
    KX_FreeIocCount = 0;
    summaries_[0].Capacity = 0x300000;
    KX_RefreshUnits();
    EXPECT_EQ(KX_LunTable[1].Capacity, 0x300000u);

    // With a block: paused for the delay, rebuilt after it, resumed, the block given back.
    KX_IOC ioc{};
    uint8_t area[64];
    ioc.pExtension = area;
    KX_IOC* stack[1] = {&ioc};
    KX_FreeIocStack = stack;
    KX_FreeIocCount = 1;
    summaries_[0].Capacity = 0x400000;
    // The core refreshes under its lock, and the housekeeping tick expires the delay under it.
    ASSERT_TRUE(KX_AcquireInterruptLock());
    KX_RefreshUnits();
    EXPECT_EQ(KX_FreeIocCount, 0u);
    EXPECT_TRUE(adapter_->Paused());
    EXPECT_EQ(KX_LunTable[1].Capacity, 0x300000u);
    for (int i = 0; i < 8; ++i) {
        KX_TimerTicks += 30;
        KX_TimerExpire();
    }
    KX_ReleaseInterruptLock();
    EXPECT_EQ(KX_LunTable[1].Capacity, 0x400000u);
    EXPECT_FALSE(adapter_->Paused());
    EXPECT_EQ(KX_FreeIocCount, 1u);
    KX_FreeIocStack = nullptr;
    KX_FreeIocCount = 0;
    ExpectQuiet();
}

TEST_F(ServicesTest, RescanWithoutAFreeBlockIsDeferredAndRebuildsUnitsWhenItRuns)
{
    StartCore({{1, 0x10, 0x100000}});
    KX_FreeIocStack = nullptr;
    KX_FreeIocCount = 0;
    KX_Rescan();
    EXPECT_EQ(KX_RescanDeferred, 1u);
    EXPECT_EQ(doubles.configRescans, 0u);
    KX_IOC ioc{};
    KX_IOC* stack[1] = {&ioc};
    KX_FreeIocStack = stack;
    KX_FreeIocCount = 1;
    KX_Rescan();
    ASSERT_EQ(doubles.configRescans, 1u);
    EXPECT_EQ(ext_->InitDone, 0);
    // While units are rebuilt, REPORT LUNS of an array says NOT READY (two controllers
    // expected), or the request is held until the rescan ends (one).
    std::vector<uint8_t> b(64);
    KX_SataAdaptersReady = 2;
    host::ScsiResult r = Scsi(kArray1, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, b.data(), 64);
    EXPECT_EQ(SenseOf(r), std::make_pair(2, 0x04));
    EXPECT_FALSE(r.ok());
    KX_SataAdaptersReady = 1;
    bool held = false;
    host::Request luns;
    luns.address = kArray1;
    luns.cdb = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
    luns.flags = SRB_FLAGS_DATA_IN;
    luns.data = b.data();
    luns.length = 64;
    luns.done = [&](const host::ScsiResult& result) {
        EXPECT_TRUE(result.ok());
        held = true;
    };
    port_->Submit(adapter_, luns);
    platform_->RunFor(100'000);
    EXPECT_FALSE(held);
    EXPECT_NE(ext_->ParkedSrb, nullptr);
    KX_RescanComplete(doubles.rescanIoc);
    ASSERT_TRUE(platform_->RunUntil([&] { return held; }, 100'000'000));
    EXPECT_EQ(ext_->InitDone, 1);
    EXPECT_EQ(KX_FreeIocCount, 1u);
    KX_FreeIocStack = nullptr;
    KX_FreeIocCount = 0;
    ExpectQuiet();
}

TEST_F(ServicesTest, AdapterControlAndPnpRequests)
{
    StartCore({{1, 0x10, 0x100000}});
    uint8_t storage[sizeof(SCSI_SUPPORTED_CONTROL_TYPE_LIST) + 8] = {};
    auto* list = reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(storage);
    list->MaxControlType = 5;
    std::memset(list->SupportedTypeList, 0xAA, 5);
    EXPECT_EQ(platform_->AdapterControl(adapter_, ScsiQuerySupportedControlTypes, list),
              ScsiAdapterControlSuccess);
    EXPECT_EQ(std::vector<uint8_t>(list->SupportedTypeList, list->SupportedTypeList + 5),
              (std::vector<uint8_t>{1, 1, 1, 1, 0}));
    list->MaxControlType = 2;
    BOOLEAN* supported = list->SupportedTypeList; // a variable-length tail behind the record
    supported[2] = 0xAA;
    platform_->AdapterControl(adapter_, ScsiQuerySupportedControlTypes, list);
    EXPECT_EQ(supported[2], 0xAA) << "no more than the list holds";

    uint8_t caps[8];
    std::memset(caps, 0xEE, sizeof(caps));
    host::Request q;
    q.function = SRB_FUNCTION_PNP;
    q.pnp_action = StorQueryCapabilities;
    q.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    q.data = caps;
    q.length = 8;
    q.flags = SRB_FLAGS_DATA_IN;
    EXPECT_TRUE(Run(q).ok());
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[7], 0);
    host::Request odd = q;
    odd.pnp_action = StorQueryResourceRequirements;
    EXPECT_EQ(SRB_STATUS(Run(odd).srb_status), SRB_STATUS_INVALID_REQUEST);
    ExpectQuiet();
}

// A secondary adapter presents no units: its held TEST UNIT READY ends, aborted, when an
// ABORT comes, and commands it cannot serve are refused instead of left pending.
TEST_F(ServicesTest, SecondaryAdapterEndsEveryRequest)
{
    StartCore({});
    platform::Adapter* second = AddSecondaryAdapter();
    auto* ext2 = static_cast<KX_DEVICE_EXTENSION*>(second->extension);

    bool tur = false;
    host::ScsiResult turResult;
    host::Request t;
    t.address = {0, 0, 0};
    t.cdb = {0x00, 0, 0, 0, 0, 0};
    t.done = [&](const host::ScsiResult& r) {
        turResult = r;
        tur = true;
    };
    port_->Submit(second, t);
    platform_->RunFor(100'000);
    EXPECT_FALSE(tur);
    EXPECT_NE(ext2->ParkedSrb, nullptr);

    bool abortDone = false;
    host::Request abort;
    abort.function = SRB_FUNCTION_ABORT_COMMAND;
    abort.done = [&](const host::ScsiResult& r) {
        EXPECT_TRUE(r.ok());
        abortDone = true;
    };
    port_->Submit(second, abort);
    ASSERT_TRUE(platform_->RunUntil([&] { return tur && abortDone; }, 100'000'000));
    EXPECT_EQ(SRB_STATUS(turResult.srb_status), SRB_STATUS_ABORTED);
    EXPECT_EQ(ext2->ParkedSrb, nullptr);

    bool readDone = false;
    host::ScsiResult readResult;
    std::vector<uint8_t> b(512);
    host::Request rd;
    rd.cdb = Cdb10(0x28, 0, 1);
    rd.flags = SRB_FLAGS_DATA_IN;
    rd.data = b.data();
    rd.length = 512;
    rd.done = [&](const host::ScsiResult& r) {
        readResult = r;
        readDone = true;
    };
    port_->Submit(second, rd);
    ASSERT_TRUE(platform_->RunUntil([&] { return readDone; }, 100'000'000));
    EXPECT_EQ(SRB_STATUS(readResult.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(SenseOf(readResult), std::make_pair(5, 0x20));
    ExpectQuiet();
}

} // namespace
} // namespace wintest

namespace wintest {
namespace {

int g_delayed;

void DelayedDone(KX_IOC*)
{
    ++g_delayed;
}

// The 30 ms tick runs the housekeeping DPC, which expires the core's delayed blocks under the
// interrupt lock; a stopped tick serves nothing until it runs again.
TEST_F(ServicesTest, TheHousekeepingTickServesDelayedBlocks)
{
    StartCore({});
    g_delayed = 0;
    KX_IOC ioc{};
    uint8_t area[64];
    ioc.pExtension = area;
    ioc.Callback = DelayedDone;
    KX_GlobalTimerWork(ext_);
    // The core delays its blocks under its lock.
    auto delay = [&](uint32_t milliseconds) {
        ASSERT_TRUE(KX_AcquireInterruptLock());
        KX_TimerInsert(&ioc, milliseconds);
        KX_ReleaseInterruptLock();
    };
    delay(100);
    platform_->RunFor(90'000'000);
    EXPECT_EQ(g_delayed, 0);
    platform_->RunFor(100'000'000);
    EXPECT_EQ(g_delayed, 1) << "a 100 ms delay ends within 160 ms";

    // The tick stops with the adapter; the delay waits for the restart.
    KX_HousekeepingEnabled = 0;
    platform_->RunFor(60'000'000);
    delay(30);
    platform_->RunFor(500'000'000);
    EXPECT_EQ(g_delayed, 1);
    KX_HousekeepingEnabled = 1;
    KX_GlobalTimerWork(ext_);
    platform_->RunFor(100'000'000);
    EXPECT_EQ(g_delayed, 2);
    KX_HousekeepingEnabled = 0;
    platform_->RunFor(60'000'000);
    ExpectQuiet();
}

// A secondary adapter's held TEST UNIT READY ends at its own timer's next tick.
TEST_F(ServicesTest, ASecondaryAdaptersTimerReleasesItsHeldRequest)
{
    StartCore({});
    platform::Adapter* second = AddSecondaryAdapter();
    auto* ext2 = static_cast<KX_DEVICE_EXTENSION*>(second->extension);
    KX_CoreStarted = 0;
    KX_MiniportTimer(ext2);
    bool done = false;
    host::ScsiResult result;
    host::Request t;
    t.cdb = {0x00, 0, 0, 0, 0, 0};
    t.done = [&](const host::ScsiResult& r) {
        result = r;
        done = true;
    };
    port_->Submit(second, t);
    platform_->RunFor(20'000'000);
    EXPECT_FALSE(done);
    platform_->RunFor(100'000'000);
    EXPECT_TRUE(done) << "released within one 100 ms tick";
    EXPECT_TRUE(result.ok());
    KX_CoreStarted = 1;
    ExpectQuiet();
}

// A secondary SATA adapter holds a TEST UNIT READY while no shared interrupt is pending, started
// core or not; with one pending it answers at once, and after a removal was signalled the
// global adapter's housekeeping tick runs first.
TEST_F(ServicesTest, ASecondaryAdaptersTestUnitReadyIsHeldWhileNoInterruptIsPending)
{
    StartCore({});
    platform::Adapter* second = AddSecondaryAdapter();
    auto* ext2 = static_cast<KX_DEVICE_EXTENSION*>(second->extension);
    KX_MiniportTimer(ext2); // the adapter's tick, as its initialisation arms it
    struct Case {
        uint8_t coreInitDone;
        uint32_t interruptPending;
        uint32_t removals;
        bool held;
        bool globalTick;
    };
    const Case cases[] = {
        {1, 0, 0, true, false},  {0, 0, 0, true, false}, {1, 1, 0, false, false},
        {0, 1, 0, false, false}, {1, 1, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "init done " << int(c.coreInitDone) << ", pending "
                                        << c.interruptPending << ", removals " << c.removals);
        KX_CoreInitDone = c.coreInitDone;
        KX_HW_InterruptPending = c.interruptPending;
        KX_RemovalSignalled = c.removals;
        KX_HousekeepingEnabled = 1;
        const uint32_t ticks = KX_TimerTicks;
        bool done = false;
        host::ScsiResult result;
        host::Request t;
        t.cdb = {0x00, 0, 0, 0, 0, 0};
        t.done = [&](const host::ScsiResult& r) {
            result = r;
            done = true;
        };
        port_->Submit(second, t);
        platform_->RunFor(1'000'000);
        EXPECT_EQ(done, !c.held);
        EXPECT_EQ(ext2->ParkedSrb != nullptr, c.held);
        EXPECT_EQ(KX_TimerTicks != ticks, c.globalTick);
        KX_HousekeepingEnabled = 0;
        KX_HW_InterruptPending = 0;
        // The held request ends at the adapter's next tick, with success.
        ASSERT_TRUE(platform_->RunUntil([&] { return done; }, 3'000'000'000ull));
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(ext2->ParkedSrb, nullptr);
    }
    KX_RemovalSignalled = 0;
    KX_CoreInitDone = 1;
    platform_->RunFor(100'000'000);
    ExpectQuiet();
}

} // namespace
} // namespace wintest

namespace wintest {
namespace {

TEST_F(ServicesTest, DumpPointersHandTheDumpDataBlockOver)
{
    StartCore({});
    int marker = 0;
    KX_DumpDataBlock = &marker;
    std::vector<uint8_t> b(sizeof(MINIPORT_DUMP_POINTERS), 0xEE);
    host::Request d;
    d.function = SRB_FUNCTION_DUMP_POINTERS;
    d.address = kConfig;
    d.data = b.data();
    d.length = 72;
    d.flags = SRB_FLAGS_DATA_IN;
    ASSERT_TRUE(Run(d).ok());
    auto* pointers = reinterpret_cast<MINIPORT_DUMP_POINTERS*>(b.data());
    EXPECT_EQ(pointers->Version, DUMP_MINIPORT_VERSION_1);
    EXPECT_EQ(pointers->Size, sizeof(MINIPORT_DUMP_POINTERS));
    EXPECT_EQ(pointers->MiniportPrivateDumpData, &marker);
    EXPECT_EQ(b[72], 0xEE) << "written past a 72-byte buffer";
    d.length = 71;
    EXPECT_EQ(SRB_STATUS(Run(d).srb_status), SRB_STATUS_INVALID_REQUEST);
    KX_DumpDataBlock = nullptr;
    ExpectQuiet();
}

// A shutdown stop waits for the core's requests, but not for ever.
TEST_F(ServicesTest, AShutdownStopWaitsForTheCoreButNotForEver)
{
    StartCore({{1, 0x10, 0x100000}});
    KX_PowerAction = StorPowerActionShutdown;
    doubles.hostRequestsInCore = 1; // a request that never ends
    uint64_t before = platform_->Now();
    EXPECT_EQ(platform_->AdapterControl(adapter_, ScsiStopAdapter, nullptr),
              ScsiAdapterControlSuccess);
    uint64_t waited = platform_->Now() - before;
    EXPECT_GE(waited, 29'000'000'000ull);
    EXPECT_LE(waited, 40'000'000'000ull);
    EXPECT_EQ(KX_StopIssued, 1u);
    doubles.hostRequestsInCore = 0;
    KX_PowerAction = 0;
    ExpectQuiet();
}

// HwBuildIo runs on every processor at once: each request it hands on is counted once,
// however many processors count together.
TEST(BuildIoCount, RequestsHandedOnFromSeveralProcessorsAreEachCounted)
{
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRequests = 100000;
    auto extension = std::make_unique<KX_DEVICE_EXTENSION>();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // A request of the optical path without data, which goes on to HwStartIo.
            SCSI_REQUEST_BLOCK srb{};
            KX_SRB_EXTENSION own{};
            srb.Length = sizeof(srb);
            srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
            srb.PathId = KX_PATH_OPTICAL;
            srb.CdbLength = 6;
            srb.SrbExtension = &own;
            for (uint32_t i = 0; i < kRequests; ++i) {
                if (KX_MiniportBuildIo(extension.get(), &srb) != TRUE) {
                    ADD_FAILURE() << "the request was not handed on";
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(extension->SubmittedCount, kThreads * kRequests);
}

} // namespace
} // namespace wintest
