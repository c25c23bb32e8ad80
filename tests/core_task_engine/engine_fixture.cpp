/*
 * Runs a logical device's background task over fake disks and records how the IOC that started it
 * comes back. A test builds the array, may attach a partner, then starts the task; the callback
 * stores the outcome in the fixture, and End settles which device record is left to free. The
 * device table, the task-log stack and the current pointer are globals, so only one fixture can be
 * live at a time.
 */
#include "engine_fixture.h"

#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_task_log.h"

#include <algorithm>
#include <cstring>

#include "kx_config_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"

namespace enginetest {

namespace {

EngineTest* current;

void StarterDone(KX_IOC* ioc)
{
    // The callback receives nothing but the IOC, so it finds the fixture through current. Returns
    // are counted rather than flagged, so a second completion makes StarterReturned false.
    current->starterReturns += 1;
    current->starterStatus = ioc->Status;
    current->starterState = ioc->State;
}

} // namespace

EngineTest::EngineTest() : IoTest({.iocs = 400, .buffers = 200, .mallocBytes = 4 << 20})
{
    fx.services.ConfigWritesEnabled = 0;
    fx.services.XorList = KX_OsXorList;
    fx.services.CompareList = KX_OsCompareList;
    current = this;
    KX_MemoryRegion[KX_MEMCID_LOGGING] = {
        KX_MEMORY_KIND_DATA, uint32_t(kTaskLogs * sizeof(KX_TASK_LOG)),
        reinterpret_cast<uint64_t>(taskLogRegion.data()), KX_MEMORY_ID_DATA};
    KX_LOG_REGION_DESCRIPTOR regionB{};
    regionB.Address = reinterpret_cast<uint64_t>(taskLogRegion.data());
    regionB.Count = kTaskLogs;
    regionB.EntrySize = sizeof(KX_TASK_LOG);
    regionB.Bytes = kTaskLogs * sizeof(KX_TASK_LOG);
    // The stack pointer has to be in place before the init call below. Both log vectors must keep
    // their size from here on, because globals hold their raw addresses.
    KX_TaskLogStackPtr = taskLogStack.data();
    KX_InitTaskLogStack(&regionB);
}

uint32_t EngineTest::TaskLogsInUse() const
{
    uint32_t n = 0;
    for (const KX_TASK_LOG& e : taskLogRegion) {
        // Kind 0 marks a free entry.
        n += e.Kind != 0 ? 1 : 0;
    }
    return n;
}

uint32_t EngineTest::TaskLogsOf(uint16_t handle) const
{
    uint32_t n = 0;
    for (const KX_TASK_LOG& e : taskLogRegion) {
        n += e.Kind != 0 && e.DeviceHandle == handle ? 1 : 0;
    }
    return n;
}

EngineTest::~EngineTest()
{
    if (!finished) {
        End();
    }
    KX_PhysicalDevices = nullptr;
    KX_PhysicalDeviceCount = 0;
    KX_TaskLogStackPtr = nullptr;
    // Cleared last: End above may still run the machine, and a starter that completes then needs
    // current.
    current = nullptr;
}

KX_CORE_LOGICAL_DEVICE* EngineTest::Build(uint32_t level, uint32_t spans, uint32_t members,
                                          uint64_t elementSectors, uint32_t sectorSize)
{
    const iotest::ArrayShape shape{level, spans, members, sectorSize, {}, elementSectors};
    device = MakeArray(shape, kHandle, 10);
    // Both values make a 64 KiB unit: 16 * 4096 or 128 * 512 bytes.
    const uint64_t unit = sectorSize == 4096 ? 16 : 128;
    if (level == KX_LEVEL_PARITY && members > 2) {
        // One member's worth per span goes to parity, and a partial unit at the end is dropped:
        // 1000 sectors of 512 bytes on 4 members in one span give 7 * 128 * 3 = 2688.
        device->Capacity = elementSectors / unit * unit * (members - 1) * spans;
    }
    ReserveSplitChildren(100);
    for (uint32_t span = 0; span < spans; ++span) {
        for (uint32_t column = 0; column < members; ++column) {
            kxtest::FakeDisk& disk = Member(span, column);
            uint8_t* p = disk.Sector(Element(span, column)->DataStart);
            for (uint64_t b = 0; b < elementSectors * sectorSize; b += 4) {
                const uint32_t word = static_cast<uint32_t>(random());
                std::memcpy(p + b, &word, sizeof(word));
            }
        }
    }
    return device;
}

KX_CORE_LOGICAL_DEVICE* EngineTest::AddPartner(uint32_t kind, uint32_t deviceFlags,
                                               uint32_t partnerFlags, uint32_t regionSectors)
{
    KX_CORE_LOGICAL_DEVICE* partner =
        KX_AllocLogicalDevice(device->first_count, device->second_count, 1, 0);
    KX_CopyLogicalDevice(partner, device);
    // Set after the copy, which could otherwise overwrite these fields.
    partner->Partner = nullptr;
    partner->TransformFlags = partnerFlags;
    device->Partner = partner;
    device->TaskKind = kind;
    device->SavedTaskKind = kind;
    partner->SavedTaskKind = kind;
    device->TransformFlags = deviceFlags;
    device->ProtectSectorCount = regionSectors;
    device->ProtectFirstSector = 0;
    // Routes are set only once the partner, kind and flags are in place.
    KX_SetLogicalDeviceRoutes(device);
    KX_RegisterLogicalDeviceRoutes(kHandle);
    return partner;
}

void EngineTest::Start(uint32_t reason, void* record, bool run)
{
    // An earlier starter is overwritten, not freed; a test that starts twice frees it and resets
    // starterReturns first.
    starter = fx.GetIoc();
    starter->Device = kHandle;
    starter->DeviceKey = {kHandle, 0};
    starter->StartReason = reason;
    starter->pReadConfigStruct = record;
    starter->State = kStarterState;
    starter->Callback = StarterDone;
    KX_SetupTransform(starter);
    if (run) {
        Run();
    } else {
        fx.Drain();
    }
}

void EngineTest::Run()
{
    RunUntilIdle();
}

void EngineTest::End()
{
    Run();
    // A starter that has not returned is still in the machine's hands, so it is not freed.
    if (starter != nullptr && starterReturns != 0) {
        KX_FreeIoc(starter);
        starter = nullptr;
    }
    // The device record at the handle may be the former partner: that is the one to free.
    KX_CORE_LOGICAL_DEVICE* left = KX_LogicalDevices[kHandle];
    if (left != nullptr && left->Partner != nullptr) {
        KX_FREE(left->Partner);
        left->Partner = nullptr;
    }
    // After a completed transform the list still holds the old device pointer. It is swapped for
    // the surviving record, or dropped if none is left, before Finish runs.
    std::replace(devices.begin(), devices.end(), device, left);
    devices.erase(std::remove(devices.begin(), devices.end(), nullptr), devices.end());
    Finish();
}

std::vector<uint16_t> EngineTest::EventCodes() const
{
    // Codes keep the order of logging, so tests can compare whole sequences.
    std::vector<uint16_t> codes;
    for (const auto& event : fx.events) {
        codes.push_back(event.code);
    }
    return codes;
}

size_t EngineTest::Count(uint16_t code) const
{
    const std::vector<uint16_t> codes = EventCodes();
    return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

} // namespace enginetest
