// Hold and drain routes over arrays of fake disks: requests that arrive while a device drains
// or is held wait in order and go out once when released, the drain waits for what is in
// flight, the regional routes hold only what touches the region, and the pair lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "io_fixture.h"
#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

void KX_DrainCompletionList(void);

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

uint32_t gDrainCalls;
KX_IOC* gDrainSeen;

void DrainCalled(KX_IOC* ioc)
{
    gDrainCalls += 1;
    gDrainSeen = ioc;
}

class Hold : public iotest::IoTest {
  protected:
    Hold()
    {
        gDrainCalls = 0;
        gDrainSeen = nullptr;
    }

    // A drain block as the configuration machines use it, resumed at DrainCalled.
    KX_IOC* StartDrain(uint16_t handle)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = handle;
        ioc->DeviceKey = {handle, 0};
        ioc->Callback = DrainCalled;
        KX_DrainLogicalDevice(ioc);
        return ioc;
    }

    // The member bytes of logical sector lba, read through the layout model.
    std::vector<uint8_t> MemberSector(const ArrayShape& shape, uint64_t lba)
    {
        const iotest::Place place = iotest::ModelPlaces(shape, lba)[0];
        kxtest::FakeDisk& disk = Member(place.span, place.column);
        const uint8_t* at =
            disk.Sector(Element(place.span, place.column)->DataStart + place.memberSector);
        return std::vector<uint8_t>(at, at + shape.sectorSize);
    }
};

// Writes issued during a drain are held until the release, go out in their order and land
// once each; the drain block is called only when the writes in flight at its start have ended.
TEST_F(Hold, RequestsDuringADrainAreHeldAndReleasedInOrder)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).delayMs = 5;
    }
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    std::mt19937 random(7);
    auto write = [&](uint64_t lba, uint32_t sectors) {
        HostRequest* r = NewRequest(3, KX_IOC_FLAG_WRITE, lba, sectors, 4096);
        // Through a plain pointer: a debug build pays for every smart-pointer step.
        uint8_t* const bytes = r->data->data();
        const uint32_t size = r->data->size();
        for (uint32_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(random());
        }
        std::memcpy(&reference[lba * 512], r->data->data(), r->data->size());
        Issue(r);
        return r;
    };
    std::vector<HostRequest*> inFlight;
    for (uint32_t n = 0; n < 4; ++n) {
        inFlight.push_back(write(n * 64, 16));
    }
    fx.Drain();
    KX_IOC* drain = StartDrain(3);
    fx.Drain();
    EXPECT_EQ(gDrainCalls, 0u) << "four writes are still in flight";
    EXPECT_EQ(device->StartedIo, 4u);
    EXPECT_NE(device->TaskControl & KX_TASK_CONTROL_DRAINING, 0u);

    // Overlapping writes and a read arrive while the drain waits: all held, in order.
    std::vector<HostRequest*> held;
    held.push_back(write(8, 32));
    held.push_back(write(16, 8));
    held.push_back(write(20, 1));
    held.push_back(NewRequest(3, KX_IOC_FLAG_READ, 0, 64, 4096));
    Issue(held.back());
    fx.Drain();
    EXPECT_EQ(device->HoldCount, 4u);
    for (HostRequest* r : held) {
        EXPECT_EQ(r->completions, 0u);
    }
    RunUntilIdle();
    for (HostRequest* r : inFlight) {
        EXPECT_EQ(r->completions, 1u);
        EXPECT_EQ(r->status, KX_STATUS_SUCCESS);
    }
    EXPECT_EQ(gDrainCalls, 1u);
    EXPECT_EQ(device->StartedIo, 0u);
    EXPECT_EQ(device->TaskControl & (KX_TASK_CONTROL_DRAINING | KX_TASK_CONTROL_DRAINED),
              KX_TASK_CONTROL_DRAINED);
    for (HostRequest* r : held) {
        EXPECT_EQ(r->completions, 0u) << "the device stays held after its drain";
    }

    const size_t before = fx.busIssues.size();
    KX_ReleaseHeldIo(3);
    EXPECT_EQ(KX_RouteTable[3].StartIo, KX_StartGenericIo) << "the normal routes are back";
    RunUntilIdle();
    EXPECT_EQ(device->HoldCount, 0u);
    EXPECT_EQ(device->HoldQueue.pHead, nullptr);
    for (HostRequest* r : held) {
        EXPECT_EQ(r->completions, 1u);
        EXPECT_EQ(r->status, KX_STATUS_SUCCESS);
    }
    // The held writes reached the bus in the order they arrived (both copies of each).
    std::vector<uint64_t> order;
    for (size_t i = before; i < fx.busIssues.size(); ++i) {
        if ((fx.busIssues[i].flags & KX_IOC_FLAG_WRITE) != 0 &&
            (order.empty() || order.back() != fx.busIssues[i].lba)) {
            order.push_back(fx.busIssues[i].lba);
        }
    }
    const uint64_t dataStart = Element(0, 0)->DataStart;
    EXPECT_EQ(order, (std::vector<uint64_t>{dataStart + 8, dataStart + 16, dataStart + 20}));
    // The read saw the writes held before it; the members hold the newest data.
    EXPECT_EQ(0, std::memcmp(held.back()->data->data(), reference.data(), 64 * 512));
    for (uint64_t lba = 0; lba < 64 * 4; ++lba) {
        EXPECT_EQ(MemberSector(shape, lba),
                  std::vector<uint8_t>(&reference[lba * 512], &reference[lba * 512] + 512))
            << "sector " << lba;
    }
    KX_FreeIoc(drain);
    Finish();
}

// A completion past the capacity (the task-log sector) is not one the drain counted; a
// completion when nothing is counted is logged and ignored; the drain block is called once.
TEST_F(Hold, DrainExitCountsOnlyRequestsInsideTheCapacity)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    KX_IOC* drain = fx.GetIoc();
    drain->Callback = DrainCalled;
    device->drainIoc = drain;
    device->StartedIo = 1;
    device->TaskControl |= KX_TASK_CONTROL_DRAINING;
    uint32_t own = 0;
    KX_IOC* done = fx.GetIoc();
    done->Device = 3;
    done->Callback = [](KX_IOC* ioc) { *static_cast<uint32_t*>(ioc->pOperationRecord) += 1; };
    done->pOperationRecord = &own;

    done->Lba = device->Capacity; // the task-log sector
    KX_DrainExitDriver(done);
    EXPECT_EQ(device->StartedIo, 1u);
    EXPECT_EQ(gDrainCalls, 0u);
    done->Lba = device->Capacity - 1;
    KX_DrainExitDriver(done);
    EXPECT_EQ(device->StartedIo, 0u);
    EXPECT_EQ(gDrainCalls, 1u);
    EXPECT_EQ(gDrainSeen, drain);
    EXPECT_EQ(device->drainIoc, nullptr);
    EXPECT_EQ(device->TaskControl & (KX_TASK_CONTROL_DRAINING | KX_TASK_CONTROL_DRAINED),
              KX_TASK_CONTROL_DRAINED);
    const size_t prints = fx.prints.size();
    KX_DrainExitDriver(done);
    EXPECT_EQ(gDrainCalls, 1u);
    EXPECT_EQ(fx.prints.size(), prints + 1) << "the alert";
    // The fast path's requests are counted as one, by their last end: its exits count nothing.
    device->StartedIo = 1;
    KX_DrainExitDriverNVMe(done);
    EXPECT_EQ(device->StartedIo, 1u);
    EXPECT_EQ(fx.prints.size(), prints + 1);
    EXPECT_EQ(own, 4u) << "every completion goes on to its own callback";
    KX_FreeIoc(drain);
    KX_FreeIoc(done);
    Finish();
}

// The regional routes hold what meets the region and pass the rest on: before the region to
// the device's own slot, after it to the partner's; task-internal completions do not count.
uint32_t gOwnSlot;
uint32_t gPartnerSlot;

void OwnSlot(KX_IOC*)
{
    gOwnSlot += 1;
}

void PartnerSlot(KX_IOC*)
{
    gPartnerSlot += 1;
}

TEST_F(Hold, RegionalRoutesHoldOnlyWhatMeetsTheRegion)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    KX_CORE_LOGICAL_DEVICE partner{};
    partner.StartIo = PartnerSlot;
    device->Partner = &partner;
    device->StartIo = OwnSlot;
    device->DrainRegionStart = 100;
    device->DrainRegionSectors = 50;
    struct Case {
        uint64_t lba;
        uint32_t sectors;
        uint32_t regionSectors;
        int expect; // 0 own, 1 partner, 2 held
    };
    const Case cases[] = {
        {40, 60, 50, 0},          // ends one sector before the region
        {40, 61, 50, 2},          // its last sector is the region's first
        {149, 1, 50, 2},          // the region's last sector
        {120, 5, 50, 2},          // inside
        {90, 100, 50, 2},         // covers the region
        {150, 4, 50, 1},          // past the region
        {120, 5, 0, 1},           // no region: nothing is held (past its start: partner)
        {10, 5, 0, 0},            // no region, before its start: the device's own
        {3000, 5, 0xFFFFFFFF, 2}, // the whole device
    };
    for (const Case& c : cases) {
        gOwnSlot = 0;
        gPartnerSlot = 0;
        device->DrainRegionSectors = c.regionSectors;
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = 3;
        ioc->Lba = c.lba;
        ioc->SectorCount = c.sectors;
        const uint32_t heldBefore = device->HoldCount;
        KX_RouteHoldRegion(ioc, device, c.lba + c.sectors, c.lba);
        const int got = device->HoldCount != heldBefore ? 2 : gPartnerSlot != 0 ? 1 : 0;
        EXPECT_EQ(got, c.expect) << c.lba << "+" << c.sectors << " region " << c.regionSectors;
        EXPECT_EQ(gOwnSlot + gPartnerSlot + (got == 2 ? 1u : 0u), 1u);
        if (got == 2) {
            KX_IOC* taken =
                KX_IocQueueTake(&device->HoldQueue.pHead, &device->HoldQueue.pTail, &KX_IOC::pNext);
            EXPECT_EQ(taken, ioc);
            device->HoldCount -= 1;
        }
        KX_FreeIoc(ioc);
    }

    // The regional exit counts overlapping host completions down, not the task's own I/O.
    device->DrainRegionSectors = 50;
    device->RegionStartedIo = 2;
    KX_IOC* drain = fx.GetIoc();
    drain->Callback = DrainCalled;
    device->drainIoc = drain;
    KX_IOC* done = fx.GetIoc();
    done->Device = 3;
    done->Callback = [](KX_IOC*) {};
    done->Lba = 120;
    done->SectorCount = 8;
    done->Flags3 = KX_IOC_FLAG3_TASK_INTERNAL;
    KX_DrainRegionExitDriver(done);
    EXPECT_EQ(device->RegionStartedIo, 2u);
    done->Flags3 = 0;
    done->Lba = 10; // outside the region
    KX_DrainRegionExitDriver(done);
    EXPECT_EQ(device->RegionStartedIo, 2u);
    done->Lba = 120;
    KX_DrainRegionExitDriver(done);
    EXPECT_EQ(device->RegionStartedIo, 1u);
    KX_DrainRegionExitDriverNVMe(done);
    EXPECT_EQ(device->RegionStartedIo, 1u) << "the fast path is counted by its last end";
    KX_DrainRegionExitDriver(done);
    EXPECT_EQ(device->RegionStartedIo, 0u);
    EXPECT_EQ(gDrainCalls, 1u);
    EXPECT_NE(device->TaskControl & KX_TASK_CONTROL_REGION_DRAINED, 0u);
    device->Partner = nullptr;
    KX_FreeIoc(drain);
    KX_FreeIoc(done);
    Finish();
}

// A fast-path request the regional NVMe route held goes out again when the region moves on.
TEST_F(Hold, FastPathRequestsHeldByTheRegionGoOutWhenItMovesOn)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->DrainRegionStart = 1024;
    device->DrainRegionSectors = 1024;
    KX_RouteTable[3] = {KX_RouteHoldRegion, KX_DrainRegionExitDriver, KX_RouteHoldRegionLocked,
                        KX_DrainRegionExitDriverNVMe};
    uint32_t calls = 0;
    KX_IOC* ioc = fx.GetIoc();
    ioc->Device = 3;
    ioc->Lba = 1500;
    ioc->SectorCount = 8;
    ioc->pOperationRecord = &calls;
    ioc->Callback = [](KX_IOC* i) { *static_cast<uint32_t*>(i->pOperationRecord) += 1; };
    KX_RouteHoldRegionLocked(ioc, device, ioc->Lba + ioc->SectorCount, ioc->Lba);
    ASSERT_EQ(KX_NvmeHeldCount(3), 1u);
    EXPECT_EQ(calls, 0u);

    device->DrainRegionStart = 3072;
    KX_IOC* task = fx.GetIoc();
    task->Device = 3;
    KX_ResumeHeldRegionIo(task);
    EXPECT_EQ(KX_NvmeHeldCount(3), 0u) << "handed back to the fast route";
    // The device completion DPC sends it through the NVMe route; with no drive behind the
    // test device that route fails it, which completes it once.
    KX_RouteTable[3] = {KX_RouteFail, KX_ExitDriver, KX_RouteFailNVMe, KX_ExitDriver};
    KX_DrainCompletionList();
    EXPECT_EQ(calls, 1u);
    KX_FreeIoc(task);
    KX_FreeIoc(ioc);
    Finish();
}

// A handle without a device fails with 25, whatever hold route it meets (the locked path's
// failing route through the ready queue).
TEST_F(Hold, RequestsForNoDeviceFail)
{
    using Route = void (*)(KX_IOC*, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t);
    const Route routes[] = {KX_RouteHold,       KX_RouteHoldLocked,
                            KX_RouteHoldRegion, KX_RouteHoldRegionLocked,
                            KX_RouteFail,       KX_RouteFailNVMe};
    for (Route route : routes) {
        uint32_t calls = 0;
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = 9;
        ioc->pOperationRecord = &calls;
        ioc->Callback = [](KX_IOC* i) { *static_cast<uint32_t*>(i->pOperationRecord) += 1; };
        route(ioc, nullptr, 1, 0);
        fx.Drain();
        EXPECT_EQ(ioc->Status, KX_STATUS_IO_ERROR);
        EXPECT_EQ(calls, 1u);
        KX_FreeIoc(ioc);
    }
    Finish();
}

// Releasing a Copy pair sends the held requests of the source and of the target.
TEST_F(Hold, ReleasingACopyPairResendsBothSides)
{
    KX_CORE_LOGICAL_DEVICE* source = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 3, 10);
    KX_CORE_LOGICAL_DEVICE* target = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 4, 20);
    for (KX_CORE_LOGICAL_DEVICE* d : {source, target}) {
        const uint16_t h = d->Id.DeviceHandle.Internal;
        KX_RouteTable[h].StartIo = KX_RouteHold;
        KX_RouteTable[h].ExitIo = KX_DrainExitDriver;
    }
    std::vector<HostRequest*> requests;
    for (uint16_t h : {3, 4, 3, 4}) {
        requests.push_back(NewRequest(h, KX_IOC_FLAG_READ, 0, 8, 4096));
        Issue(requests.back());
    }
    fx.Drain();
    EXPECT_EQ(source->HoldCount, 2u);
    EXPECT_EQ(target->HoldCount, 2u);
    // The Copy link names both sides; kept on the target, so that the routes the release
    // registers stay the plain ones (the fork goes only onto a source that carries the link).
    target->TaskKind = KX_TASK_COPY;
    target->SourceId = source->Id.DeviceID;
    target->TargetId = target->Id.DeviceID;
    KX_ReleaseHeldIo(4);
    target->TaskKind = KX_TASK_NOT_ACTIVE;
    target->SourceId = 0;
    target->TargetId = 0;
    RunUntilIdle();
    for (HostRequest* r : requests) {
        EXPECT_EQ(r->completions, 1u);
    }
    EXPECT_EQ(source->HoldCount + target->HoldCount, 0u);
    Finish();
}

// The shutdown and rescan release reaches every device with held I/O; every route entry is
// registered again by the update of all drivers.
TEST_F(Hold, ReleaseAllAndUpdateAllDrivers)
{
    MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 3, 10);
    MakeArray({KX_LEVEL_VOLUME, 1, 1, 512, {}, 4096}, 5, 20);
    for (uint16_t h : {3, 5}) {
        KX_RouteTable[h].StartIo = KX_RouteHold;
    }
    std::vector<HostRequest*> requests;
    for (uint16_t h : {5, 3, 5}) {
        requests.push_back(NewRequest(h, KX_IOC_FLAG_WRITE, 8, 8, 4096));
        Issue(requests.back());
    }
    fx.Drain();
    KX_ReleaseAllDrainQueue();
    RunUntilIdle();
    for (HostRequest* r : requests) {
        EXPECT_EQ(r->completions, 1u);
        EXPECT_EQ(r->status, KX_STATUS_SUCCESS);
    }
    KX_RouteTable[3].StartIo = KX_RouteHold;
    KX_RouteTable[5].ExitIo = KX_DrainExitDriver;
    KX_ConfigUpdateAllDriver();
    EXPECT_EQ(KX_RouteTable[3].StartIo, KX_StartGenericIo);
    EXPECT_EQ(KX_RouteTable[5].ExitIo, KX_ExitDriver);
    Finish();
}

// ---------------------------------------------------------------------------------------
// Pair lookups and the running-task test

class Pairs : public ::testing::Test {
  protected:
    kxtest::CoreFixture fx;
    std::vector<KX_CORE_LOGICAL_DEVICE*> made;

    KX_CORE_LOGICAL_DEVICE* Device(uint16_t handle, uint32_t level, uint32_t members = 2)
    {
        KX_CORE_LOGICAL_DEVICE* d = KX_AllocLogicalDevice(1, members, 1, 0);
        d->base_type = level;
        d->first_count = 1;
        d->second_count = members;
        d->Id.DeviceID = 0x700 + handle;
        d->Id.DeviceHandle.Internal = handle;
        KX_SetRaidClass(d);
        if (handle != 0) {
            KX_LogicalDevices[handle] = d;
        }
        made.push_back(d);
        return d;
    }

    ~Pairs() override
    {
        for (KX_CORE_LOGICAL_DEVICE* d : made) {
            const uint16_t h = d->Id.DeviceHandle.Internal;
            if (h != 0 && KX_LogicalDevices[h] == d) {
                KX_LogicalDevices[h] = nullptr;
            }
            KX_FreeLogicalDeviceInstance(d);
        }
    }
};

TEST_F(Pairs, VisibleDeviceOwnerAndSourceHandle)
{
    KX_CORE_LOGICAL_DEVICE* a = Device(3, KX_LEVEL_MIRROR);
    KX_CORE_LOGICAL_DEVICE* legacyPartner = Device(0, KX_LEVEL_LEGACY, 1);
    a->Partner = legacyPartner;
    EXPECT_EQ(KX_GetTransformVisibleDevice(3), a) << "a LEGACY partner carries no I/O";
    KX_CORE_LOGICAL_DEVICE* partner = Device(0, KX_LEVEL_PARITY, 3);
    a->Partner = partner;
    EXPECT_EQ(KX_GetTransformVisibleDevice(3), partner);
    EXPECT_EQ(KX_GetTransformVisibleDevice(200), nullptr);
    a->Partner = nullptr;

    // A Copy pair: source 4, target 5.
    KX_CORE_LOGICAL_DEVICE* source = Device(4, KX_LEVEL_MIRROR);
    KX_CORE_LOGICAL_DEVICE* target = Device(5, KX_LEVEL_MIRROR);
    for (KX_CORE_LOGICAL_DEVICE* d : {source, target}) {
        d->SourceId = source->Id.DeviceID;
        d->TargetId = target->Id.DeviceID;
    }
    EXPECT_EQ(KX_GetTransformOwner(5), source);
    EXPECT_EQ(KX_GetTransformOwner(4), source);
    EXPECT_EQ(KX_GetTransformOwner(3), a);
    EXPECT_EQ(KX_GetTransformOwner(0), nullptr);
    EXPECT_EQ(KX_GetTransformVisibleDevice(5), source);
    EXPECT_EQ(KX_GetTransformSourceHandle(target), 4u);
    EXPECT_EQ(KX_GetTransformSourceHandle(a), 0u);
    source->base_type = KX_LEVEL_LEGACY;
    EXPECT_EQ(KX_GetTransformVisibleDevice(5), target);
    // Links that disagree: each side owns itself.
    target->TargetId = 0x1234;
    EXPECT_EQ(KX_GetTransformOwner(5), target);
}

TEST_F(Pairs, AnyTaskRunningSkipsDevicesThatLostData)
{
    EXPECT_FALSE(KX_AnyTaskRunning());
    KX_CORE_LOGICAL_DEVICE* mirror = Device(3, KX_LEVEL_MIRROR, 3);
    mirror->Activity = KX_TASK_STATUS_RUNNING;
    KX_Element(mirror, 0, 0)->Flags = KX_ELEMENT_FAILED;
    KX_Element(mirror, 0, 1)->Flags = KX_ELEMENT_OFFLINE;
    EXPECT_TRUE(KX_AnyTaskRunning()) << "one copy of three is enough";
    KX_Element(mirror, 0, 2)->Flags = KX_ELEMENT_FAILED;
    EXPECT_FALSE(KX_AnyTaskRunning());

    KX_CORE_LOGICAL_DEVICE* parity = Device(4, KX_LEVEL_PARITY, 4);
    parity->Activity = KX_TASK_STATUS_RUNNING;
    KX_Element(parity, 0, 1)->Flags = KX_ELEMENT_FAILED;
    EXPECT_TRUE(KX_AnyTaskRunning());
    KX_Element(parity, 0, 3)->Flags = KX_ELEMENT_FAILED_TRANSIENT;
    EXPECT_FALSE(KX_AnyTaskRunning()) << "two lost members of a parity span";
    parity->Activity = KX_TASK_STATUS_SCANNING;
    KX_Element(parity, 0, 3)->Flags = 0;
    EXPECT_FALSE(KX_AnyTaskRunning()) << "a scan is no task";
}

} // namespace
