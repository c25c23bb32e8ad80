// A global adapter on the simulated machine, driven by the port driver, with the core's I/O
// entry doubled: requests go through the real Storport request path and the real HwBuildIo
// and HwStartIo, and the core is a flat copy of each unit's data.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake/fake_disk.h"
#include "fuzz_seeds.h"
#include "host/port_driver.h"
#include "host/scsi_seeds.h"
#include "kx_io_services.h"
#include "kx_status.h"
#include "kx_summary.h"
#include "kx_win.h"
#include "platform/machine_glue.h"
#include "win_doubles.h"

namespace wintest {

// The load-time values of the miniport's globals that the tests touch.
inline void ResetMiniportGlobals()
{
    KX_GlobalDeviceExtension = nullptr;
    KX_CoreInitDone = 0;
    KX_DumpMode = 0;
    KX_ReportLunsSeen = 0;
    KX_InquirySeen = 0;
    KX_ReadCapacitySeen = 0;
    KX_UnitsValid = 0;
    KX_LateAdapterPending = 0;
    KX_SataAdaptersReady = 0;
    KX_UnmapAllowMask = 0;
    KX_UnmapAdmitted = 0;
    KX_OsServicesBuilt = 0;
    KX_NvmeLegacyInterrupts = 0;
    KX_AdapterPaused = 0;
    KX_PauseHeld = 0;
    KX_ResumeRetry = 0;
    KX_TimerTicks = 0;
    KX_CoreLive = 0;
    KX_CoreStartFailed = 0;
    KX_HousekeepingEnabled = 1;
    KX_StartState = 0;
    KX_AdapterFound = 0;
    KX_NVMeAdapterPresent = 255;
    KX_NvmeAdapterCount = 0;
    KX_SataInitCount = 0;
    KX_StartTimerArmed = 0;
    KX_StartTimerVoid = 0;
    KX_DataMemorySize = 0;
    KX_DataMemoryNonVolatile = 0;
    KX_CoreStarted = 0;
    KX_StopIssued = 0;
    KX_StopCount = 0;
    // Pool of the last test's platform, gone with it.
    KX_DumpDataBlock = nullptr;
    KX_TimerListReset();
    std::memset(&KX_OsServicesRecord, 0, sizeof(KX_OsServicesRecord));
    KX_InterruptLock.Owner = -1;
    KX_InterruptLock.Taken = 0;
}

struct Unit {
    uint16_t handle;
    uint64_t id;
    uint64_t capacity;
    uint32_t level = 7158;
    uint32_t state = 0x200;
    uint8_t is4k = 0;
    uint32_t options = 0;
    uint32_t cache = 0;
    const char* model = "";
    const char* serial = "";
    const char* firmware = "";
    // What the core found the members can do: UNMAP, and their medium's rotation.
    uint8_t provisioning = KX_PROVISIONING_UNMAP;
    uint16_t rotation = 1;
};

// The statuses a test may have the core answer with besides success, in the order the SCSI
// fuzz target numbers them (tests/fuzz/scsi_fuzz.cpp).
inline constexpr uint32_t kCoreStatuses[] = {KX_STATUS_BUSY,          KX_STATUS_TIMEOUT,
                                             KX_STATUS_UNRECOVERABLE, KX_STATUS_MEDIUM_ERROR,
                                             KX_STATUS_OUT_OF_RANGE,  KX_STATUS_INVALID_PARAMETER};

// With KX_SCSI_SEED_DIR set, every request a test runs is also written there in the record form
// the SCSI fuzz target reads (host::ScsiSeedRecord), as runs of up to 16 consecutive requests of a test (what the
// target reads of one input: later requests often need earlier ones, as a read needs the write
// before it). The target's seed corpus comes from these.
inline void KeepScsiSeed(const host::Request& r)
{
    const char* dir = std::getenv("KX_SCSI_SEED_DIR");
    if (dir == nullptr) {
        return;
    }
    uint8_t status = 0;
    for (size_t i = 0; i < std::size(kCoreStatuses); ++i) {
        if (doubles.status == kCoreStatuses[i]) {
            status = uint8_t(i + 1);
        }
    }
    const std::vector<uint8_t> record = host::ScsiSeedRecord(r, status);
    // The machine choice opens each run: the first array served by the NVMe fast path.
    static testrig::FuzzSeedRuns runs;
    runs.Add(dir, record, 16, {uint8_t(doubles.nvmeArrays.count(1) != 0 ? 2 : 0)});
}

class WinTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ResetDoubles();
        ResetMiniportGlobals();
        machine_ = std::make_unique<sim::Machine>(1, 7);
        store_ = std::make_shared<sim::MemoryStore>(1 << 20);
        disk_ = std::make_shared<fake::FakeDisk>("disk0", store_, false);
        machine_->Plug(disk_);
        platform_ = std::make_unique<platform::Platform>(*machine_, platform::Options{});
        ASSERT_EQ(platform_->CallDriverEntry(DriverEntry, false), 0u);
        adapter_ = platform_->AddAdapter(disk_, 0);
        // What the find-adapter routine sets for a SATA-family adapter.
        adapter_->config.SynchronizationModel = StorSynchronizeFullDuplex;
        ext_ = static_cast<KX_DEVICE_EXTENSION*>(adapter_->extension);
        host::PortOptions options;
        options.busy_retry_limit = 50;
        options.busy_retry_ns = 100'000;
        options.queue_depth = 1024;
        port_ = std::make_unique<host::PortDriver>(*platform_, options);
    }

    void TearDown() override
    {
        port_.reset();
        platform_.reset();
        machine_.reset();
        ResetMiniportGlobals();
        ResetDoubles();
    }

    // The core is up, with these units presented. A caller that knows the request pools are
    // whole (every block given back since they were built) may keep them as they are.
    void StartCore(const std::vector<Unit>& units, bool buildPools = true)
    {
        ext_->AdapterKind = KX_ADAPTER_KIND_SATA;
        ext_->Ready = 1;
        ext_->InitDone = 1;
        KX_GlobalDeviceExtension = ext_;
        // The DPC objects, as the find-adapter routine initialises them.
        PHW_DPC_ROUTINE routines[KX_DPC_COUNT] = {};
        KX_WinDpcRoutines(routines);
        for (uint32_t i = 0; i < KX_DPC_COUNT; ++i) {
            StorPortInitializeDpc(ext_, &ext_->Dpc[i], routines[i]);
        }
        KX_CoreInitDone = 1;
        KX_SataAdaptersReady = 1;
        KX_ReportLunsSeen = 1;
        KX_UnitsValid = 1;
        KX_OsServicesRecord.HostSerialNumber = 0x0000A1B2C3D4E5F6ull;
        KX_LunTableInit();
        if (buildPools) {
            KX_TopIocSlistInitialize();
        }
        KX_BuildOsServices(28, "T260_PCH_A186");
        summaries_.assign(units.size(), KX_LOGICAL_DEVICE_SUMMARY{});
        for (size_t i = 0; i < units.size(); ++i) {
            KX_LOGICAL_DEVICE_SUMMARY& s = summaries_[i];
            const Unit& u = units[i];
            s.State = u.state;
            s.DeviceID = u.id;
            s.Internal = u.handle;
            s.Capacity = u.capacity;
            s.Level = u.level;
            s.SectorIs4K = u.is4k;
            s.Options = u.options;
            s.CachePolicy = u.cache;
            s.ProvisioningFlags = u.provisioning;
            s.RotationRate = u.rotation;
            std::memcpy(s.Model, u.model, std::min(std::strlen(u.model), sizeof(s.Model)));
            std::memcpy(s.SerialNumber, u.serial,
                        std::min(std::strlen(u.serial), sizeof(s.SerialNumber)));
            std::memcpy(s.FirmwareRevision, u.firmware, std::strlen(u.firmware));
            s.Next = i + 1 < units.size() ? reinterpret_cast<uintptr_t>(&summaries_[i + 1]) : 0;
        }
        KX_OsServicesRecord.LogicalDeviceSummaryList = units.empty() ? nullptr : summaries_.data();
        KXInitLogicalArrays();
    }

    host::ScsiResult Run(host::Request request)
    {
        host::ScsiResult out;
        bool done = false;
        int completions = 0;
        request.done = [&](const host::ScsiResult& r) {
            out = r;
            done = true;
            ++completions;
        };
        host::Address address = request.address;
        KeepScsiSeed(request);
        port_->Submit(adapter_, std::move(request));
        EXPECT_TRUE(platform_->RunUntil([&] { return done; }, 1'000'000'000ull));
        platform_->RunFor(10'000'000);
        EXPECT_EQ(completions, 1);
        // As the class driver: a failure that froze the unit's queue is read, then released.
        if ((out.srb_status & SRB_STATUS_QUEUE_FROZEN) != 0)
            ReleaseQueue(address);
        return out;
    }

    void ReleaseQueue(host::Address address)
    {
        bool released = false;
        host::Request release;
        release.function = SRB_FUNCTION_RELEASE_QUEUE;
        release.address = address;
        release.flags = SRB_FLAGS_BYPASS_FROZEN_QUEUE;
        release.done = [&](const host::ScsiResult& r) {
            EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
            released = true;
        };
        port_->Submit(adapter_, std::move(release));
        EXPECT_TRUE(platform_->RunUntil([&] { return released; }, 1'000'000'000ull));
    }

    host::ScsiResult Scsi(host::Address address, std::vector<uint8_t> cdb, uint8_t* data,
                          uint32_t length, uint32_t flags = SRB_FLAGS_DATA_IN)
    {
        host::Request r;
        r.address = address;
        r.cdb = std::move(cdb);
        r.data = data;
        r.length = length;
        r.flags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : flags;
        return Run(std::move(r));
    }

    // Nothing the miniport holds is left over, and nothing the platform noticed went wrong.
    void ExpectQuiet()
    {
        EXPECT_EQ(KX_TopIocStackTop, 0u);
        for (uint32_t i = 0; i < KX_LUN_TABLE_ENTRIES; ++i) {
            EXPECT_EQ(KX_LunTable[i].IoInFlight, 0u) << "unit " << i;
            EXPECT_EQ(KX_LunTable[i].UnmapsInFlight, 0u) << "unit " << i;
        }
        EXPECT_TRUE(doubles.allocations.empty());
        EXPECT_EQ(doubles.foreignFrees, 0u);
        EXPECT_EQ(port_->outstanding(), 0u);
        for (const auto& f : platform_->Faults()) {
            ADD_FAILURE() << "platform fault: " << f.what;
        }
        EXPECT_TRUE(machine_->memory().Faults().empty());
    }

    std::unique_ptr<sim::Machine> machine_;
    std::shared_ptr<sim::MemoryStore> store_;
    std::shared_ptr<fake::FakeDisk> disk_;
    std::unique_ptr<platform::Platform> platform_;
    platform::Adapter* adapter_ = nullptr;
    KX_DEVICE_EXTENSION* ext_ = nullptr;
    std::unique_ptr<host::PortDriver> port_;
    std::vector<KX_LOGICAL_DEVICE_SUMMARY> summaries_;
};

constexpr host::Address kArray1{0, 2, 0};
constexpr host::Address kArray2{0, 3, 0};
constexpr host::Address kLegacy{0, 4, 0};
constexpr host::Address kConfig{1, 0, 0};
constexpr host::Address kNowhere{0, 40, 0};

inline std::vector<uint8_t> Cdb10(uint8_t op, uint32_t lba, uint16_t blocks, uint8_t byte1 = 0)
{
    return {op,           byte1, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0,     uint8_t(blocks >> 8), uint8_t(blocks),    0};
}

inline std::vector<uint8_t> Cdb16(uint8_t op, uint64_t lba, uint32_t blocks, uint8_t byte1 = 0)
{
    std::vector<uint8_t> c(16, 0);
    c[0] = op;
    c[1] = byte1;
    for (int i = 0; i < 8; ++i) {
        c[2 + i] = uint8_t(lba >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        c[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    }
    return c;
}

inline uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline uint64_t Be64(const uint8_t* p)
{
    return uint64_t(Be32(p)) << 32 | Be32(p + 4);
}

// Sense key, ASC of a result with autosense.
inline std::pair<int, int> SenseOf(const host::ScsiResult& r)
{
    if (r.sense.size() < 14) {
        return {-1, -1};
    }
    return {r.sense[2] & 0xF, r.sense[12]};
}

} // namespace wintest
