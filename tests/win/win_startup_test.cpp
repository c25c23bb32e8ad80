// Driver entry and start-up on a machine with an AHCI controller: discovery, the port
// configuration, the core's memory, the start decision and its timer, the lock Storport
// holds around HwInitialize, and the start that must happen only once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kx_status.h"
#include "sim/ahci_hba.h"
#include "win_fixture.h"

namespace wintest {
namespace {

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ResetDoubles();
        ResetMiniportGlobals();
    }

    void Boot(bool dump, platform::Options options = {}, sim::AhciHbaConfig hba = {})
    {
        machine_ = std::make_unique<sim::Machine>(1, 7);
        hba_ = std::make_shared<sim::AhciHba>(hba);
        machine_->Plug(hba_);
        platform_ = std::make_unique<platform::Platform>(*machine_, options);
        ASSERT_EQ(platform_->CallDriverEntry(DriverEntry, dump), 0u);
        if (dump) {
            // What the normal instance would have handed over: its dump-data block (no further
            // controllers here) and the dump buffer its port set aside.
            dumpData_.assign(362756, 0);
            region_.Length = regionLength_;
            region_.VirtualBase = static_cast<PUCHAR>(::mmap(
                nullptr, 0x26E8800, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            region_.PhysicalBase.QuadPart = static_cast<LONGLONG>(
                machine_->memory().MapContiguous(region_.VirtualBase, 0x26E8800));
            platform_->SetDumpHandover(handOver_ ? dumpData_.data() : nullptr, region_);
        }
        adapter_ = platform_->AddAdapter(hba_, 0);
        ext_ = static_cast<KX_DEVICE_EXTENSION*>(adapter_->extension);
        port_ = std::make_unique<host::PortDriver>(*platform_, host::PortOptions{});
    }

    void TearDown() override
    {
        port_.reset();
        platform_.reset();
        machine_.reset();
        if (region_.VirtualBase != nullptr) {
            ::munmap(region_.VirtualBase, 0x26E8800);
        }
        ResetMiniportGlobals();
        ResetDoubles();
    }

    std::vector<std::string> Faults()
    {
        std::vector<std::string> out;
        for (const auto& f : platform_->Faults()) {
            out.push_back(f.what);
        }
        platform_->ClearFaults();
        return out;
    }

    std::unique_ptr<sim::Machine> machine_;
    std::shared_ptr<sim::AhciHba> hba_;
    std::unique_ptr<platform::Platform> platform_;
    platform::Adapter* adapter_ = nullptr;
    KX_DEVICE_EXTENSION* ext_ = nullptr;
    std::unique_ptr<host::PortDriver> port_;
    std::vector<uint8_t> dumpData_;
    MEMORY_REGION region_ = {};
    ULONG regionLength_ = 0x26E8800;
    bool handOver_ = true;
};

TEST_F(StartupTest, TheCoreStartsOnceFiveSecondsAfterTheLastInitialize)
{
    Boot(false);
    const HW_INITIALIZATION_DATA* init = platform_->InitData();
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->DeviceExtensionSize, 11280u);
    EXPECT_EQ(init->SrbExtensionSize, 4772u);
    EXPECT_EQ(init->SrbTypeFlags, uint32_t(SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK));

    ASSERT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_FOUND));
    EXPECT_EQ(adapter_->config.MaximumTransferLength, 0x37000u);
    EXPECT_EQ(adapter_->config.NumberOfBuses, 3);
    EXPECT_EQ(adapter_->config.SynchronizationModel, StorSynchronizeFullDuplex);
    EXPECT_EQ(adapter_->config.RequestedDumpBufferSize, 0x26E8800u);
    EXPECT_EQ(KX_GlobalDeviceExtension, ext_);
    EXPECT_EQ(KX_OsServicesRecord.HostSerialNumber, 0x0000C0FFEE000001ull);

    ASSERT_TRUE(platform_->Initialize(adapter_));
    EXPECT_EQ(KX_StartState, 1u);
    platform_->RunFor(4'900'000'000ull);
    EXPECT_EQ(doubles.initializeCalls, 0u) << "started before the wait was over";
    platform_->RunFor(200'000'000ull);
    ASSERT_EQ(doubles.initializeCalls, 1u);
    EXPECT_TRUE(KX_CoreLive);
    EXPECT_EQ(KX_OsServicesRecord.IocExtensionSize, 40u);
    EXPECT_NE(KX_OsServicesRecord.DataMemory.Size, 0u);

    // Init-done from the core (under its lock): units and a bus change.
    ASSERT_TRUE(KX_AcquireInterruptLock());
    KX_MiniportInitDone(0);
    KX_ReleaseInterruptLock();
    EXPECT_EQ(ext_->InitDone, 1);
    EXPECT_EQ(KX_CoreInitDone, 1);

    // A second start decision on the live core rescans instead of starting it again.
    KX_AllAdaptersFoundTimer(ext_);
    EXPECT_EQ(doubles.initializeCalls, 1u);
    platform_->RunFor(100'000'000ull);
    EXPECT_EQ(Faults(), std::vector<std::string>{});
}

// Hibernation: the stop sends the core its STOP once, the restart power-cycles the
// controllers and sends RESTART once, and requests flow again.
TEST_F(StartupTest, HibernateStopsAndRestartsTheCoreOnce)
{
    Boot(false);
    ASSERT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_FOUND));
    ASSERT_TRUE(platform_->Initialize(adapter_));
    platform_->RunFor(5'100'000'000ull);
    ASSERT_EQ(doubles.initializeCalls, 1u);
    ASSERT_TRUE(KX_AcquireInterruptLock());
    KX_MiniportInitDone(0);
    KX_ReleaseInterruptLock();
    platform_->RunFor(100'000'000ull);

    int failures = -1;
    port_->Hibernate(StorPowerActionHibernate, [&](int f) { failures = f; });
    ASSERT_TRUE(platform_->RunUntil([&] { return failures >= 0; }, 1'000'000'000ull));
    EXPECT_EQ(failures, 0);
    auto count = [](uint32_t flags) {
        uint32_t n = 0;
        for (const CoreRequest& r : doubles.requests) {
            n += (r.flags & flags) == flags ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(count(KX_IOC_FLAG_STOP | KX_IOC_FLAG_WRITE), 1u);
    EXPECT_EQ(KX_StopIssued, 1u);
    EXPECT_EQ(KX_HousekeepingEnabled, 0);

    failures = -1;
    port_->Resume([&](int f) { failures = f; });
    ASSERT_TRUE(platform_->RunUntil([&] { return failures >= 0; }, 1'000'000'000ull));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(count(KX_IOC_FLAG_RESTART | KX_IOC_FLAG_WRITE), 1u);
    EXPECT_EQ(doubles.powerCycles, 1u);
    EXPECT_EQ(KX_StopIssued, 0u);
    EXPECT_EQ(KX_HousekeepingEnabled, 1);
    EXPECT_EQ(KX_GlobalDeviceExtension, ext_);
    EXPECT_EQ(ext_->Ready, 1);

    // The configuration unit answers again.
    std::vector<uint8_t> b(36);
    host::ScsiResult r;
    bool done = false;
    host::Request inq;
    inq.address = kConfig;
    inq.cdb = {0x12, 0, 0, 0, 36, 0};
    inq.flags = SRB_FLAGS_DATA_IN;
    inq.data = b.data();
    inq.length = 36;
    inq.done = [&](const host::ScsiResult& result) {
        r = result;
        done = true;
    };
    port_->Submit(adapter_, inq);
    ASSERT_TRUE(platform_->RunUntil([&] { return done; }, 100'000'000ull));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(b[0], 3);
    KX_HousekeepingEnabled = 0;
    platform_->RunFor(100'000'000ull);
    EXPECT_EQ(Faults(), std::vector<std::string>{});
}

// A hibernation with two AHCI controllers: whichever adapter stops first, the core gets its
// STOP once; the restart of one adapter alone brings nothing back, and the last adapter's
// restart power-cycles the controllers and sends RESTART once.
TEST_F(StartupTest, TwoAdaptersStopTheCoreOnceAndTheLastRestartBringsItBack)
{
    Boot(false);
    auto hba2 = std::make_shared<sim::AhciHba>(sim::AhciHbaConfig{});
    machine_->Plug(hba2);
    platform::Adapter* second = platform_->AddAdapter(hba2, 1);
    auto* ext2 = static_cast<KX_DEVICE_EXTENSION*>(second->extension);
    // Found and initialised one after the other, as the port does; the platform's match row
    // expects one controller, this machine has two.
    ASSERT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_FOUND));
    KX_SataAdaptersReady = 2;
    ASSERT_TRUE(platform_->Initialize(adapter_));
    ASSERT_EQ(platform_->FindAdapter(second), ULONG(SP_RETURN_FOUND));
    KX_SataAdaptersReady = 2;
    ASSERT_TRUE(platform_->Initialize(second));
    platform_->RunFor(5'100'000'000ull);
    ASSERT_EQ(doubles.initializeCalls, 1u);
    ASSERT_TRUE(KX_AcquireInterruptLock());
    KX_MiniportInitDone(0);
    KX_ReleaseInterruptLock();
    platform_->RunFor(100'000'000ull);
    ASSERT_GT(KX_SataAdaptersReady, 1u);
    ASSERT_EQ(KX_GlobalDeviceExtension, ext_);

    auto count = [](uint32_t flags) {
        uint32_t n = 0;
        for (const CoreRequest& r : doubles.requests) {
            n += (r.flags & flags) == flags ? 1 : 0;
        }
        return n;
    };
    KX_PowerAction = StorPowerActionHibernate;
    struct Order {
        const char* name;
        bool globalFirst;
    };
    for (const Order& order :
         {Order{"the global adapter first", true}, Order{"the global adapter last", false}}) {
        SCOPED_TRACE(order.name);
        doubles.requests.clear();
        doubles.powerCycles = 0;
        platform::Adapter* first = order.globalFirst ? adapter_ : second;
        platform::Adapter* last = order.globalFirst ? second : adapter_;
        platform_->AdapterControl(first, ScsiStopAdapter, nullptr);
        platform_->AdapterControl(last, ScsiStopAdapter, nullptr);
        EXPECT_EQ(count(KX_IOC_FLAG_STOP | KX_IOC_FLAG_WRITE), 1u);
        EXPECT_EQ(KX_StopIssued, 1u);
        platform_->AdapterControl(first, ScsiRestartAdapter, nullptr);
        EXPECT_EQ(count(KX_IOC_FLAG_RESTART | KX_IOC_FLAG_WRITE), 0u)
            << "the core restarted before the other adapter was back";
        EXPECT_EQ(doubles.powerCycles, 0u);
        EXPECT_EQ(ext_->Ready, 0);
        platform_->AdapterControl(last, ScsiRestartAdapter, nullptr);
        EXPECT_EQ(count(KX_IOC_FLAG_RESTART | KX_IOC_FLAG_WRITE), 1u);
        const uint32_t cycles = doubles.powerCycles;
        EXPECT_NE(cycles, 0u);
        EXPECT_EQ(KX_StopIssued, 0u);
        EXPECT_EQ(KX_StopCount, 0u);
        EXPECT_EQ(ext_->Ready, 1);
        EXPECT_EQ(ext2->Ready, 1);
        EXPECT_EQ(KX_GlobalDeviceExtension, ext_);
        platform_->RunFor(100'000'000ull);
        EXPECT_EQ(doubles.powerCycles, cycles) << "the controllers are power-cycled once";
    }
    KX_PowerAction = StorPowerActionNone;
    KX_HousekeepingEnabled = 0;
    platform_->RunFor(100'000'000ull);
    EXPECT_EQ(Faults(), std::vector<std::string>{});
}

// A PnP stop of both AHCI adapters (resources taken back): the further adapter's stop waits
// 40 x 500 us, and the global adapter's starts the discovery over, so that finding the two
// adapters again counts two and holds each controller once.
TEST_F(StartupTest, APnpStopOfBothAdaptersStartsTheDiscoveryOver)
{
    Boot(false);
    auto hba2 = std::make_shared<sim::AhciHba>(sim::AhciHbaConfig{});
    machine_->Plug(hba2);
    platform::Adapter* second = platform_->AddAdapter(hba2, 1);
    auto findBoth = [&] {
        ASSERT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_FOUND));
        KX_SataAdaptersReady = 2;
        ASSERT_TRUE(platform_->Initialize(adapter_));
        ASSERT_EQ(platform_->FindAdapter(second), ULONG(SP_RETURN_FOUND));
        KX_SataAdaptersReady = 2;
        ASSERT_TRUE(platform_->Initialize(second));
    };
    findBoth();
    platform_->RunFor(5'100'000'000ull);
    ASSERT_EQ(doubles.initializeCalls, 1u);
    ASSERT_EQ(KX_AdapterFound, 2u);

    auto pnpStop = [&](platform::Adapter* a) {
        bool done = false;
        host::Request r;
        r.function = SRB_FUNCTION_PNP;
        r.pnp_action = StorStopDevice;
        r.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
        r.done = [&](const host::ScsiResult& result) {
            EXPECT_TRUE(result.ok());
            done = true;
        };
        port_->Submit(a, r);
        ASSERT_TRUE(platform_->RunUntil([&] { return done; }, 1'000'000'000ull));
    };
    pnpStop(second);
    pnpStop(adapter_);
    ASSERT_EQ(KX_LateAdapterPending, 1u);
    const platform::Nanoseconds before = platform_->Now();
    platform_->AdapterControl(second, ScsiStopAdapter, nullptr);
    EXPECT_GE(platform_->Now() - before, 40 * 500'000ull) << "the further adapter waits";
    platform_->AdapterControl(adapter_, ScsiStopAdapter, nullptr);
    EXPECT_EQ(KX_AdapterFound, 0u);
    EXPECT_EQ(KX_DataMemorySize, 0u);
    EXPECT_EQ(KX_SecondaryProbed, 0u);
    for (const KX_HW_CommonCtrlInfo* c : KX_AllControllerInfo) {
        EXPECT_EQ(c, nullptr);
    }

    findBoth();
    EXPECT_EQ(KX_AdapterFound, 2u);
    uint32_t inTable = 0;
    for (const KX_HW_CommonCtrlInfo* c : KX_AllControllerInfo) {
        inTable += c != nullptr ? 1 : 0;
    }
    EXPECT_EQ(inTable, 2u) << "each controller once";
    KX_HousekeepingEnabled = 0;
    platform_->RunFor(100'000'000ull);
    EXPECT_EQ(Faults(), std::vector<std::string>{});
}

// The dump instance with one controller starts at once, inside HwInitialize, where Storport
// holds the adapter's interrupt lock: the start and what the core does there must not take
// that lock again (the platform reports a recursive acquire as a fault).
TEST_F(StartupTest, AStartInsideHwInitializeTakesNoLockStorportHolds)
{
    Boot(true);
    ASSERT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_FOUND));
    bool heldInside = false, acquired = true;
    doubles.onInitialize = [&] {
        heldInside = KX_InterruptLockHeldHere();
        acquired = KX_AcquireInterruptLock();
        if (acquired) {
            KX_ReleaseInterruptLock();
        }
    };
    ASSERT_TRUE(platform_->Initialize(adapter_));
    EXPECT_EQ(KX_StartState, 3u);
    EXPECT_EQ(doubles.initializeCalls, 1u);
    EXPECT_TRUE(heldInside);
    EXPECT_FALSE(acquired);
    EXPECT_FALSE(KX_InterruptLockHeldHere()) << "the mark outlived HwInitialize";
    platform_->RunFor(100'000'000ull);
    EXPECT_EQ(Faults(), std::vector<std::string>{});
}

// The dump instance allocates nothing: its memory is the region the normal instance's port set
// aside, the controllers' DMA memory first and the core's 12 MiB after it. Without the
// handover, or with a region too small, it finds nothing and registers nothing.
TEST_F(StartupTest, TheDumpInstanceLivesInTheHandedOverRegionOrFindsNothing)
{
    struct Case {
        const char* name;
        bool handOver;
        ULONG length;
        ULONG result;
    };
    const Case cases[] = {
        {"handed over", true, 0x26E8800, SP_RETURN_FOUND},
        {"no dump data", false, 0x26E8800, SP_RETURN_NOT_FOUND},
        {"region one byte short", true, 0x26E87FF, SP_RETURN_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        handOver_ = c.handOver;
        regionLength_ = c.length;
        Boot(true);
        const uint64_t uncachedBefore = adapter_->uncached_size;
        ASSERT_EQ(platform_->FindAdapter(adapter_), c.result);
        EXPECT_EQ(adapter_->uncached_size, uncachedBefore) << "the dump instance allocates";
        auto base = reinterpret_cast<uintptr_t>(region_.VirtualBase);
        if (c.result != SP_RETURN_FOUND) {
            for (auto* controller : KX_AllControllerInfo) {
                EXPECT_EQ(controller, nullptr);
            }
            EXPECT_EQ(KX_OsServicesRecord.DataMemory.Address, 0u);
            Faults();
            continue;
        }
        EXPECT_EQ(KX_OsServicesRecord.DataMemory.Address, base + 0xD0800);
        EXPECT_EQ(KX_OsServicesRecord.DataMemory.Size, 0xC00000u);
        EXPECT_EQ(KX_ControllerDmaBase, base);
        EXPECT_EQ(KX_ControllerDmaEnd, base + 0xD0800);
        EXPECT_EQ(Faults(), std::vector<std::string>{});
    }
}

// The dump-data block is the crashed system's: a count beyond its 32 entries, entries of
// controllers that are not there, and the boot controller's own entry without its primary
// mark take no controller (the boot controller is never registered twice).
TEST_F(StartupTest, TheDumpInstanceTakesOnlyFurtherControllersThatAreThere)
{
    Boot(true);
    dumpData_[362752] = 0xFF;
    for (uint32_t i = 0; i < 32; ++i) {
        uint8_t* e = dumpData_.data() + 40 * i;
        e[0] = 1;
        e[4] = 0x10; // some register address
        e[14] = 0x86;
        e[15] = 0x80;
        e[16] = 0x56;
        e[17] = 0xA3; // device 0xA356
        e[20] = 0x70;
        e[21] = 0x72; // subsystem 0x7270
        // Entry 0 names the boot controller (slot 0), the others slots with no function.
        e[24] = static_cast<uint8_t>(i == 0 ? 0 : 8 + i);
    }
    EXPECT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_FOUND));
    uint32_t controllers = 0;
    for (auto* controller : KX_AllControllerInfo) {
        controllers += controller != nullptr ? 1 : 0;
    }
    EXPECT_EQ(controllers, 1u);
    Faults();
}

// The AHCI family runs in the platform vendor's mode, which the discovery of a SATA controller
// sets: 5 for vendor 0x8086, 0 for vendor 0x1022.
TEST_F(StartupTest, TheSataControllersVendorSetsTheFamilysVendorMode)
{
    struct Case {
        uint16_t vendor, device;
        uint32_t before, mode;
    } cases[] = {{0x8086, 0xA356, 0, 5}, {0x1022, 0x7916, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor);
        TearDown();
        sim::AhciHbaConfig hba;
        hba.vendor_id = c.vendor;
        hba.device_id = c.device;
        hba.subsystem_vendor_id = c.vendor;
        hba.subsystem_id = c.vendor == 0x1022 ? 0x7916 : 0x7270;
        Boot(false, {}, hba);
        KX_HW_FamilyTable[0].VendorMode = c.before;
        EXPECT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_FOUND));
        EXPECT_EQ(KX_HW_FamilyTable[0].VendorMode, c.mode);
        Faults();
    }
}

// An adapter that cannot come up leaves nothing in the controller table pointing into the
// extension Storport throws away.
TEST_F(StartupTest, AnAdapterWithoutMemoryLeavesTheControllerTable)
{
    platform::Options options;
    options.uncached_limit = 1 << 20;
    Boot(false, options);
    EXPECT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_ERROR));
    EXPECT_EQ(doubles.deletedControllers, 1u);
    for (auto* c : KX_AllControllerInfo) {
        EXPECT_EQ(c, nullptr);
    }
    EXPECT_EQ(KX_GlobalDeviceExtension, nullptr);
    auto log = platform_->ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].unique_id, 0x700u);
    EXPECT_EQ(log[0].error_code, uint32_t(SP_INTERNAL_ADAPTER_ERROR));
    Faults();
}

// The core's Data memory across a power failure: battery-backed memory keeps what the core's
// NV regions held (the core judges their headers), while the controllers' memory behind it
// starts fresh; volatile memory is cleared whole. Only battery-backed memory makes the battery
// report good, so that the core never holds write-back data it would lose.
TEST_F(StartupTest, DataMemoryIsKeptAcrossAPowerFailureOnlyWhereTheMemoryIsBatteryBacked)
{
    for (const bool nv : {true, false}) {
        SCOPED_TRACE(nv ? "battery-backed" : "volatile");
        char name[] = "/tmp/kx_win_nv_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        platform::Options options;
        options.nv_dir = name;
        options.nv_uncached_extension = nv;
        constexpr uint64_t kMark = 0x6B78206461746121ull;
        uint64_t battery[2] = {};
        for (int boot = 0; boot < 2; ++boot) {
            Boot(false, options);
            ASSERT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_FOUND));
            auto* data = reinterpret_cast<uint64_t*>(KX_OsServicesRecord.DataMemory.Address);
            const uint64_t size = KX_OsServicesRecord.DataMemory.Size;
            auto* controllers = reinterpret_cast<uint64_t*>(KX_ControllerDmaBase);
            ASSERT_NE(data, nullptr);
            ASSERT_GT(KX_ControllerDmaEnd, KX_ControllerDmaBase);
            if (boot == 1) {
                const bool kept = nv;
                EXPECT_EQ(data[0], kept ? kMark : 0u);
                EXPECT_EQ(data[size / 8 - 1], kept ? kMark : 0u);
                EXPECT_EQ(controllers[0], 0u) << "controller memory must start fresh";
            }
            data[0] = kMark;
            data[size / 8 - 1] = kMark;
            controllers[0] = kMark;
            KX_BuildOsServices(28, "T260_PCH_A186");
            uint32_t a = 9, b = 0, third = 0, c = 0, d = 0, table[20] = {};
            KX_OsServicesRecord.GetLimits(&a, &b, &third, &c, &d, table);
            battery[boot] = a;
            platform_->PowerFail();
            TearDown();
            SetUp();
        }
        EXPECT_EQ(battery[0], nv ? 1u : 0u);
        EXPECT_EQ(battery[1], nv ? 1u : 0u);
        std::system((std::string("rm -rf ") + name).c_str());
    }
}

TEST_F(StartupTest, AControllerTheLayerRefusesIsNotFound)
{
    Boot(false);
    doubles.discoverAccepts = false;
    EXPECT_EQ(platform_->FindAdapter(adapter_), ULONG(SP_RETURN_NOT_FOUND));
    EXPECT_EQ(doubles.discoveries, 1u);
    EXPECT_EQ(KX_GlobalDeviceExtension, nullptr);
    Faults();
}

} // namespace
} // namespace wintest
