// The common layer with the real AHCI family on the simulated machine: two AHCI HBAs behind
// the platform, a small harness in the miniport's place (discovery per adapter, final
// initialisation, the shared interrupt routine processing inline), physical I/O through the
// dispatch entry to every drive with many requests outstanding, checked against the models'
// disk images and the drives' own identities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "cmn/kx_hw_cmn.h"
#include "cmn_machine_harness.h"
#include "core_fixture.h"
#include "hw_doubles.h"
#include "ich6/kx_hw_ich6.h"
#include "io_doubles.h"
#include "kx_config_format.h"
#include "machine_rig.h"
#include "platform/machine_glue.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/block_store.h"
#include "sim/machine.h"

namespace {

constexpr sim::Nanoseconds kSecond = 1'000'000'000;

using namespace cmn_harness;

std::vector<std::pair<KX_IOC*, uint32_t>>* g_done = nullptr;

void Done(KX_IOC* ioc)
{
    g_done->push_back({ioc, ioc->Status});
}

class Machine : public ::testing::TestWithParam<bool> {
  protected:
    // Rescan commands the core's management path has taken (each posts the rescan event).
    uint32_t RescansAsked()
    {
        uint32_t n = 0;
        for (auto& e : core->events) {
            n += e.code == 1012 ? 1 : 0;
        }
        return n;
    }
    void SetUp() override
    {
        kxtest::CoreFixtureOptions options;
        options.iocs = 256;
        options.extensionSize = 16 + sizeof(KX_HW_IOC_AREA);
        core = std::make_unique<kxtest::CoreFixture>(options);
        g_core = core.get();
        g_done = &done;
        g_adapters = 0;
        g_expected = 2;
        machine = std::make_unique<sim::Machine>(1, 9);
        const uint16_t devices[] = {0xA356, 0xA256};
        for (uint32_t h = 0; h < 2; ++h) {
            sim::AhciHbaConfig config;
            config.device_id = devices[h];
            config.name = "ahci" + std::to_string(h);
            config.ports = 4;
            auto hba = std::make_shared<sim::AhciHba>(config);
            for (uint32_t p = 0; p < 2; ++p) {
                sim::SataDiskConfig disk;
                // Write-through: the test reads what the drives acknowledged from their stores.
                disk.write_cache_enabled = false;
                // Register accesses move the clock; a millisecond per command keeps requests in
                // flight while a test pulls a drive.
                disk.command_latency = 1'000'000;
                disk.serial = "KXS-" + std::to_string(h) + "-" + std::to_string(p);
                disk.model = "KXSIM DISK " + std::to_string(h * 2 + p);
                auto store = std::make_shared<sim::MemoryStore>(8ull << 20);
                auto drive = std::make_shared<sim::SataDisk>(disk, store);
                hba->AttachDrive(p, drive);
                disks.push_back(drive);
                serials.push_back(disk.serial);
            }
            machine->Plug(hba);
            hbas.push_back(hba);
        }
        platform = std::make_unique<platform::Platform>(*machine, platform::Options{});
        ASSERT_EQ(platform->CallDriverEntry(HarnessDriverEntry, false), 0u);
        for (uint32_t i = 0; i < hbas.size(); ++i) {
            adapters.push_back(platform->AddAdapter(hbas[i], i));
        }
        // The bus may offer the functions in either order.
        if (GetParam()) {
            std::reverse(adapters.begin(), adapters.end());
        }
        for (auto* a : adapters) {
            ASSERT_EQ(platform->FindAdapter(a), SP_RETURN_FOUND);
        }
        for (auto* a : adapters) {
            ASSERT_TRUE(platform->Initialize(a));
        }
        // Drives in the order the layer numbers them: controllers as found, ports in order.
        for (uint32_t k = 0; k < 2; ++k) {
            uint32_t h = GetParam() ? 1 - k : k;
            for (uint32_t p = 0; p < 2; ++p) {
                ordered.push_back(disks[h * 2 + p]);
                orderedSerials.push_back(serials[h * 2 + p]);
            }
        }
        KX_HW_InlineInterrupts = 1; // the completions run inside the shared interrupt routine
    }

    void TearDown() override
    {
        for (KX_IOC* ioc : taken) {
            KX_FreeIoc(ioc);
        }
        platform.reset();
        machine.reset();
        g_core = nullptr;
        KX_GlobalDeviceExtension = nullptr;
        KX_HW_CMN_ResetLayer();
        core->ExpectQuiet();
        core.reset();
    }

    // A transfer whose data lies in DMA-mapped memory of the machine.
    KX_IOC* Io(uint16_t dev, uint64_t lba, uint32_t sectors, bool write, uint8_t* data)
    {
        KX_IOC* ioc = core->GetIoc();
        taken.push_back(ioc);
        ioc->Device = dev;
        ioc->Lba = lba;
        ioc->SectorCount = sectors;
        ioc->Flags = write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->Timeout = 30;
        ioc->Callback = Done;
        ioc->Chunk.EntryCount = 1;
        ioc->Chunk.MemoryId = KX_MEMORY_ID_DATA;
        ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(data);
        ioc->Chunk.Entry[0].Length = sectors * 512;
        ioc->pCurrentChunk = &ioc->Chunk;
        return ioc;
    }

    void Start(KX_IOC* ioc)
    {
        STOR_LOCK_HANDLE lock;
        StorPortAcquireSpinLock(adapters[0]->extension, InterruptLock, nullptr, &lock);
        KX_HW_CMN_DeviceIO(ioc);
        StorPortReleaseSpinLock(adapters[0]->extension, &lock);
    }

    bool RunUntilDone(size_t count)
    {
        return platform->RunUntil([&] { return done.size() >= count; }, 10 * kSecond);
    }

    std::unique_ptr<kxtest::CoreFixture> core;
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<platform::Platform> platform;
    std::vector<std::shared_ptr<sim::AhciHba>> hbas;
    std::vector<platform::Adapter*> adapters;
    std::vector<std::shared_ptr<sim::SataDisk>> disks;
    std::vector<std::string> serials;
    std::vector<std::shared_ptr<sim::SataDisk>> ordered;
    std::vector<std::string> orderedSerials;
    std::vector<std::pair<KX_IOC*, uint32_t>> done;
    std::vector<KX_IOC*> taken;
};

TEST_P(Machine, TheDriveTableAndReportAreTheModelsDrives)
{
    ASSERT_EQ(KX_HW_ControllerCount, 2u);
    for (uint32_t c = 0; c < 2; ++c) {
        ASSERT_NE(KX_AllControllerInfo[c], nullptr);
        EXPECT_EQ(KX_AllControllerInfo[c]->State, KX_CTRL_STARTED);
        EXPECT_NE(KX_AllControllerInfo[c]->ControllerId, 0u);
    }
    EXPECT_NE(KX_AllControllerInfo[0]->ControllerId, KX_AllControllerInfo[1]->ControllerId)
        << "each controller has its own identity";
    ASSERT_EQ(KX_HW_DeviceSlotCount, 4u);
    for (uint32_t r = 0; r < 4; ++r) {
        const KX_HW_DRIVE_INFO* d = KX_HW_DeviceSlotTable[r].Drive;
        char serial[20];
        std::memset(serial, ' ', sizeof(serial));
        std::memcpy(serial, orderedSerials[r].data(), orderedSerials[r].size());
        EXPECT_EQ(d->DeviceId, KX_HW_CMN_SerialToDeviceId(serial)) << r;
        EXPECT_EQ(d->DriveCapacity, (8ull << 20) / 512) << r;
        EXPECT_EQ(d->DriveState, KX_HW_DRIVE_ONLINE) << r;
    }

    // The device report the core's bus scan reads, against the drives' own identities.
    std::vector<uint8_t> report(4096, 0);
    KX_IOC* ioc = core->GetIoc();
    taken.push_back(ioc);
    ioc->Device = KX_IOC_DEVICE_MANAGEMENT;
    ioc->Flags = KX_IOC_FLAG_READ;
    ioc->SectorCount = 8;
    ioc->Chunk.EntryCount = 1;
    ioc->Chunk.MemoryId = KX_MEMORY_ID_DATA;
    ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(report.data());
    ioc->Chunk.Entry[0].Length = static_cast<uint32_t>(report.size());
    ioc->pCurrentChunk = &ioc->Chunk;
    KX_HW_CMN_GetSystemInfo(ioc);
    ASSERT_EQ(ioc->Status, KX_STATUS_SUCCESS);
    for (uint32_t r = 0; r < 4; ++r) {
        KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL d;
        std::memcpy(&d, report.data() + 512 + 256 * r, sizeof(d));
        EXPECT_EQ(std::string(d.SerialNumber, orderedSerials[r].size()), orderedSerials[r]);
        EXPECT_EQ(std::string(d.Model, 11), "KXSIM DISK ");
        uint64_t capacity = d.Compact.Capacity;
        EXPECT_EQ(capacity, (8ull << 20) / 512);
        EXPECT_EQ(d.PortDigit, static_cast<char>('0' + r % 2));
        EXPECT_EQ(d.ControllerDigit, static_cast<char>('0' + r / 2));
    }
}

TEST_P(Machine, ManyRequestsToEveryDriveLandWhereTheModelSaysAndReadBack)
{
    std::mt19937 random(5);
    constexpr uint32_t kPerDrive = 24;
    constexpr uint32_t kSectors = 8;
    const size_t bytes = 4 * kPerDrive * kSectors * 512;
    std::vector<uint8_t> writes(bytes + 4096);
    uint8_t* w = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(writes.data()) + 4095) &
                                            ~uintptr_t{4095});
    machine->memory().MapContiguous(w, bytes);
    for (size_t i = 0; i < bytes; ++i) {
        w[i] = static_cast<uint8_t>(random());
    }
    std::vector<std::pair<uint16_t, uint64_t>> where;
    for (uint32_t i = 0; i < kPerDrive; ++i) {
        for (uint16_t dev = 1; dev <= 4; ++dev) {
            // Distinct LBAs per drive, in no order.
            uint64_t lba = ((i * 37 + dev * 11) % kPerDrive) * kSectors * 3;
            where.push_back({dev, lba});
            Start(Io(dev, lba, kSectors, true, w + (where.size() - 1) * kSectors * 512));
        }
    }
    bool finished = RunUntilDone(where.size());
    for (const auto& f : platform->Faults()) {
        ADD_FAILURE() << f.what;
    }
    ASSERT_TRUE(finished) << done.size() << " of " << where.size();
    for (auto& [ioc, status] : done) {
        EXPECT_EQ(status, KX_STATUS_SUCCESS);
    }
    // The images, read straight from the models' stores.
    for (size_t k = 0; k < where.size(); ++k) {
        auto [dev, lba] = where[k];
        std::vector<uint8_t> image(kSectors * 512);
        ordered[dev - 1]->store().Read(lba * 512, image.data(), image.size());
        ASSERT_EQ(std::memcmp(image.data(), w + k * kSectors * 512, image.size()), 0)
            << "drive " << dev << " lba " << lba;
    }
    // And back through the layer.
    done.clear();
    std::vector<uint8_t> reads(bytes + 4096, 0);
    uint8_t* r = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(reads.data()) + 4095) &
                                            ~uintptr_t{4095});
    machine->memory().MapContiguous(r, bytes);
    for (size_t k = 0; k < where.size(); ++k) {
        Start(Io(where[k].first, where[k].second, kSectors, false, r + k * kSectors * 512));
    }
    ASSERT_TRUE(RunUntilDone(where.size()));
    EXPECT_EQ(std::memcmp(r, w, bytes), 0);
    machine->memory().Unmap(r);
    machine->memory().Unmap(w);
    EXPECT_GT(KX_HW_InterruptClaimedCount, 0u);
}

// A drive pulled with requests in flight and parked: every one of them ends once, with an
// error, while the other drives go on; the rescan that follows drops it and a replacement
// put into the same port is found by the next one.
TEST_P(Machine, ADrivePulledUnderIoFailsItsRequestsOnceAndAReplacementIsFound)
{
    KX_InitDone = 1;
    constexpr uint32_t kSectors = 8;
    constexpr uint32_t kCount = 48;
    const size_t bytes = 2 * kCount * kSectors * 512;
    std::vector<uint8_t> space(bytes + 4096);
    uint8_t* data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(space.data()) + 4095) &
                                               ~uintptr_t{4095});
    machine->memory().MapContiguous(data, bytes);
    std::vector<KX_IOC*> pulled, kept;
    for (uint32_t i = 0; i < kCount; ++i) {
        KX_IOC* a = Io(2, i * kSectors, kSectors, true, data + i * kSectors * 512);
        KX_IOC* b = Io(3, i * kSectors, kSectors, true, data + (kCount + i) * kSectors * 512);
        pulled.push_back(a);
        kept.push_back(b);
        Start(a);
        Start(b);
    }
    // Drive 2 is port 1 of the first controller found.
    sim::AhciHba& hba = *hbas[GetParam() ? 1 : 0];
    auto gone = hba.RemoveDrive(1);
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(platform->RunUntil([&] { return done.size() >= 2 * kCount; }, 20 * kSecond))
        << done.size();
    std::map<KX_IOC*, uint32_t> seen;
    for (auto& [ioc, status] : done) {
        seen[ioc] += 1;
    }
    for (KX_IOC* ioc : pulled) {
        EXPECT_EQ(seen[ioc], 1u);
        EXPECT_NE(ioc->Status, KX_STATUS_SUCCESS);
    }
    for (KX_IOC* ioc : kept) {
        EXPECT_EQ(seen[ioc], 1u);
        EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
    }
    // The layer asks the core's management path for one rescan; the core takes the command
    // (it posts the rescan event) and runs its rescan over its own test bus, so the layer's
    // drive table is rescanned here as the controller's answer to that rescan would.
    ASSERT_TRUE(platform->RunUntil([&] { return RescansAsked() == 1; }, 20 * kSecond));
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(adapters[0]->extension, InterruptLock, nullptr, &lock);
    KX_HW_CMN_RescanAll();
    StorPortReleaseSpinLock(adapters[0]->extension, &lock);
    ASSERT_TRUE(platform->RunUntil([&] { return KX_HotPlugRescanInFlight == 0; }, 20 * kSecond));
    // The pulled drive's number names no drive now; the others keep theirs.
    EXPECT_EQ(KX_HW_DeviceSlotCount, 4u);
    EXPECT_EQ(KX_HW_DeviceSlotTable[1].Drive, nullptr);
    for (uint32_t row : {0u, 2u, 3u}) {
        EXPECT_NE(KX_HW_DeviceSlotTable[row].Drive, nullptr) << row;
    }

    // A replacement in the same port.
    sim::SataDiskConfig config;
    config.write_cache_enabled = false;
    config.serial = "KXS-REPLACEMENT";
    auto store = std::make_shared<sim::MemoryStore>(8ull << 20);
    hba.InsertDrive(1, std::make_shared<sim::SataDisk>(config, store));
    ASSERT_TRUE(platform->RunUntil([&] { return RescansAsked() == 2; }, 30 * kSecond));
    StorPortAcquireSpinLock(adapters[0]->extension, InterruptLock, nullptr, &lock);
    KX_HW_CMN_RescanAll();
    StorPortReleaseSpinLock(adapters[0]->extension, &lock);
    ASSERT_TRUE(platform->RunUntil([&] { return KX_HotPlugRescanInFlight == 0; }, 30 * kSecond));
    // The replacement takes the free row.
    ASSERT_EQ(KX_HW_DeviceSlotCount, 4u);
    char serial[20];
    std::memset(serial, ' ', sizeof(serial));
    std::memcpy(serial, config.serial.data(), config.serial.size());
    ASSERT_NE(KX_HW_DeviceSlotTable[1].Drive, nullptr);
    EXPECT_EQ(KX_HW_DeviceSlotTable[1].Drive->DeviceId, KX_HW_CMN_SerialToDeviceId(serial));
    machine->memory().Unmap(data);
    KX_InitDone = 0;
}

INSTANTIATE_TEST_SUITE_P(PciOrders, Machine, ::testing::Bool());

} // namespace
