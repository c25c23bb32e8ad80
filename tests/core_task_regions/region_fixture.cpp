/*
 * Builds an array over fake disks, attaches a task to it and drives a region routine until the
 * system is idle, handing back the status left in the task's IOC. Build comes first, as it sets
 * the device, shape, sector size and unit that the other steps read. A transform structure must
 * then be in place before RunRegion or RunAll. EndTask gives the task's memory back and clears the
 * pointers, so the same test can build another array.
 */
#include "region_fixture.h"

#include <cstring>

#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"

namespace regiontest {

namespace {

// The callback receives only the IOC, so it reaches the fixture through this pointer, which the
// constructor aims at the current test's counter.
uint32_t* returnCounter;
uint32_t returnState;

void DriverReturned(KX_IOC* ioc)
{
    *returnCounter += 1;
    returnState = ioc->State;
}

} // namespace

RegionTest::RegionTest() : IoTest({.iocs = 400, .buffers = 200, .mallocBytes = 4 << 20})
{
    fx.services.ConfigWritesEnabled = 0;
    fx.services.XorList = KX_OsXorList;
    fx.services.CompareList = KX_OsCompareList;
    returnCounter = &driverReturns;
}

RegionTest::~RegionTest()
{
    // A test that ended without EndTask still owns its task here; EndTask nulls the pointer, so
    // nothing is freed twice.
    if (transform != nullptr) {
        EndTask();
    }
    KX_PhysicalDevices = nullptr;
    KX_PhysicalDeviceCount = 0;
}

KX_CORE_LOGICAL_DEVICE* RegionTest::Build(uint32_t level, uint32_t spans, uint32_t members,
                                          uint32_t sectorSize, uint64_t elementSectors)
{
    shape = {level, spans, members, sectorSize, {}, elementSectors};
    ss = sectorSize;
    // A unit is 64 KiB in either sector size: 128 x 512 = 16 x 4096 = 65536 bytes.
    unit = sectorSize == 4096 ? 16 : 128;
    // Each array gets disks of its own: a disk number seen before would be shared.
    device = MakeArray(shape, 3, nextDisk);
    nextDisk = static_cast<uint16_t>(nextDisk + spans * members);
    // Only whole units count, and parity takes one member of each span: 4 members of 512 sectors
    // give 512 x 3 = 1536. Other shapes, such as striping, keep the capacity MakeArray gave them.
    if (level == KX_LEVEL_PARITY && members > 2) {
        device->Capacity = elementSectors / unit * unit * (members - 1) * spans;
    } else if (level == KX_LEVEL_MIRROR) {
        device->Capacity = elementSectors / unit * unit * spans;
    }
    ReserveSplitChildren(100);
    for (uint32_t span = 0; span < spans; ++span) {
        for (uint32_t column = 0; column < members; ++column) {
            // Parity units get random bytes too, so rows start out inconsistent.
            uint8_t* p = MemberSector(span, column, 0);
            for (uint64_t b = 0; b < elementSectors * ss; ++b) {
                p[b] = static_cast<uint8_t>(random());
            }
        }
    }
    return device;
}

KX_TRANSFORM_STRUCT* RegionTest::StartTask(uint32_t kind)
{
    device->TaskKind = kind;
    EXPECT_EQ(KX_CreateTransformDevice(device, 0), 1u);
    KX_SetLogicalDeviceRoutes(device);
    KX_RegisterLogicalDeviceRoutes(3);
    transform = static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(sizeof(KX_TRANSFORM_STRUCT)));
    // Sizes stay zero until the caller sets them; RunAll copies ChunkSectors, so that must be
    // filled in first.
    std::memset(transform, 0, sizeof(*transform));
    transform->Partner = device->Partner;
    transform->Kind = kind;
    transform->TotalSectors = device->Capacity;
    device->TransformStruct = transform;
    device->TaskStatus = KX_TASK_STATUS_RUNNING;
    device->Activity = KX_TASK_STATUS_RUNNING;
    return transform;
}

uint32_t RegionTest::RunRegion(void (*driver)(KX_IOC*), uint64_t start, uint32_t sectors)
{
    transform->ProtectRegionStart = start;
    transform->ProtectRegionSectorCount = sectors;
    transform->Position = start;
    device->ProtectFirstSector = start;
    device->ProtectSectorCount = sectors;
    device->TaskControl |= KX_TASK_CONTROL_REGION_RUNNING;
    KX_IOC* ioc = fx.GetIoc();
    ioc->Device = 3;
    ioc->DeviceKey.Internal = 3;
    ioc->State = kReturnState;
    ioc->Callback = DriverReturned;
    // The counter runs on through the whole test, so one return is judged against its value before
    // the call.
    const uint32_t before = driverReturns;
    driver(ioc);
    RunUntilIdle();
    EXPECT_EQ(driverReturns, before + 1) << "the driver returns exactly once";
    EXPECT_EQ(returnState, kReturnState) << "the driver returns in the caller's state";
    device->TaskControl &= ~KX_TASK_CONTROL_REGION_RUNNING;
    const uint32_t status = ioc->Status;
    KX_FreeIoc(ioc);
    return status;
}

// The last region is cut to what is left: 1280 sectors in steps of 768 run as 768 and 512.
// regionSectors must not be zero, or start would never advance.
uint32_t RegionTest::RunAll(void (*driver)(KX_IOC*), uint32_t regionSectors)
{
    const uint64_t total = transform->TotalSectors;
    for (uint64_t start = 0; start < total; start += regionSectors) {
        const uint64_t left = total - start;
        const uint32_t sectors = left < regionSectors ? static_cast<uint32_t>(left) : regionSectors;
        // Reloaded for every region, so a size changed during one does not carry into the next.
        transform->WriteSectors = transform->ChunkSectors;
        transform->ReadSectors = transform->ChunkSectors;
        const uint32_t status = RunRegion(driver, start, sectors);
        if (status != KX_STATUS_SUCCESS) {
            return status;
        }
        EXPECT_EQ(transform->Position, start + sectors);
    }
    return KX_STATUS_SUCCESS;
}

void RegionTest::EndTask()
{
    // A caller whose partner belongs elsewhere nulls the pointer first, and the partner is then
    // left alone.
    if (device->Partner != nullptr) {
        KX_FREE(device->Partner);
        device->Partner = nullptr;
    }
    device->TransformStruct = nullptr;
    KX_FREE(transform);
    transform = nullptr;
    device->TaskKind = KX_TASK_NOT_ACTIVE;
    Finish();
}

uint8_t* RegionTest::MemberSector(uint32_t span, uint32_t column, uint64_t memberSector)
{
    return Member(span, column).Sector(Element(span, column)->DataStart + memberSector);
}

std::vector<uint16_t> RegionTest::EventCodes() const
{
    std::vector<uint16_t> codes;
    for (const auto& event : fx.events) {
        codes.push_back(event.code);
    }
    return codes;
}

} // namespace regiontest
