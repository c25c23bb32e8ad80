// Direct I/O on a member of a logical device and direct physical I/O: one completion for the
// caller in its own state, the statuses, the member-error report and the NVMe stripe lock.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core_fixture.h"
#include "device_doubles.h"
#include "kx_logical_device.h"

namespace {

std::vector<KX_IOC*> runs;

void Record(KX_IOC* ioc)
{
    runs.push_back(ioc);
}

constexpr uint16_t kHandle = 5;
constexpr uint16_t kFirstDisk = 10;
constexpr uint64_t kDataStart = 2048;
bool memberAbsent;

// A one-span, three-member stripe of 8-sector units; member i is disk 10 + i on bus kind 0.
uint32_t MapStripe(KX_IOC* child)
{
    uint64_t unit = child->WorkLba / 8;
    uint32_t member = static_cast<uint32_t>(unit % 3);
    child->Device = static_cast<uint16_t>(kFirstDisk + member);
    child->Route = 1;
    child->Lba = kDataStart + (unit / 3) * 8 + child->WorkLba % 8;
    return memberAbsent ? 1 : 0;
}

class DirectIo : public ::testing::Test {
  protected:
    void SetUp() override
    {
        runs.clear();
        memberAbsent = false;
        kxtest::ResetDeviceDoubles();
        device = KX_AllocLogicalDevice(1, 3, 1, 0);
        ASSERT_NE(device, nullptr);
        device->Id.DeviceHandle.Internal = kHandle;
        device->first_count = 1;
        device->second_count = 3;
        device->RaidClass = KX_RAID_CLASS_PARITY;
        device->MapIo = MapStripe;
        for (uint16_t i = 0; i < 3; ++i) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, 0, i);
            element->Disk.DeviceID = 0x1000 + i;
            element->Disk.DeviceHandle = {static_cast<uint16_t>(kFirstDisk + i), 1};
            disks.push_back(&fx.AddDisk(kFirstDisk + i, 512, 8192));
        }
        KX_LogicalDevices[kHandle] = device;
    }

    // Everything the test took goes back, and then nothing may be left behind.
    void TearDown() override
    {
        FreeTaken();
        KX_LogicalDevices[kHandle] = nullptr;
        KX_FREE(device);
        kxtest::ResetDeviceDoubles();
        fx.ExpectQuiet();
    }

    KX_IOC* Caller(uint32_t state, uint64_t workLba, uint32_t sectors, uint32_t flags)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->DeviceKey = {kHandle, 0};
        ioc->WorkLba = workLba;
        ioc->SectorCount = sectors;
        ioc->Flags = flags;
        ioc->State = state;
        ioc->Callback = Record;
        data.emplace_back(std::make_unique<kxtest::HostData>(sectors * 512, 4096));
        data.back()->AttachTo(ioc, kxtest::kDataMemoryId);
        taken.push_back(ioc);
        return ioc;
    }

    void FreeTaken()
    {
        for (KX_IOC* ioc : taken) {
            KX_FreeIoc(ioc);
        }
        taken.clear();
    }

    kxtest::CoreFixture fx{{.iocs = 6, .buffers = 2}};
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    std::vector<kxtest::FakeDisk*> disks;
    std::vector<std::unique_ptr<kxtest::HostData>> data;
    std::vector<KX_IOC*> taken;
};

// The machine keeps its own entry: a caller in any state (2, 6 and 21 are the machine's own
// numbers) is served the same way and gets its state back.
TEST_F(DirectIo, WritesTheMappedMemberWhateverStateTheCallerIsIn)
{
    for (uint32_t state : {0u, 2u, 6u, 21u, 99u}) {
        SCOPED_TRACE(state);
        runs.clear();
        KX_Ticks = 50;
        KX_IOC* ioc = Caller(state, 8 + 3, 4, KX_IOC_FLAG_WRITE); // unit 1: member 1
        data.back()->FillPattern(static_cast<uint8_t>(state));
        KX_StartDirectIo(ioc);
        KX_Ticks = 52;
        fx.Drain();
        ASSERT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
        EXPECT_EQ(ioc->State, state);
        EXPECT_EQ(ioc->Callback, Record);
        EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
        const kxtest::BusIssue& issue = fx.busIssues.back();
        EXPECT_EQ(issue.device, kFirstDisk + 1);
        EXPECT_EQ(issue.lba, kDataStart + 3);
        EXPECT_EQ(std::memcmp(disks[1]->Sector(kDataStart + 3), data.back()->data(), 4 * 512), 0);
    }
    EXPECT_EQ(KX_DirectIoLatencyMax, 2u);
    EXPECT_EQ(KX_BusWriteSectors, 20u);
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(KX_Element(device, 0, i)->Flags, 0u) << "no member was reported";
    }
    EXPECT_TRUE(kxtest::deviceDoubles.stripeLocks.empty()) << "not an NVMe array";
}

TEST_F(DirectIo, AnAbsentMemberOrDeviceEndsWith25WithoutAnyBus)
{
    memberAbsent = true;
    KX_IOC* ioc = Caller(4, 0, 1, KX_IOC_FLAG_READ);
    KX_StartDirectIo(ioc);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    EXPECT_EQ(ioc->Status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(ioc->State, 4u);

    memberAbsent = false;
    KX_IOC* orphan = Caller(4, 0, 1, KX_IOC_FLAG_READ);
    orphan->DeviceKey.Internal = 77; // no device there
    KX_StartDirectIo(orphan);
    fx.Drain();
    EXPECT_EQ(runs.back(), orphan);
    EXPECT_EQ(orphan->Status, KX_STATUS_IO_ERROR);
    EXPECT_TRUE(fx.busIssues.empty());
}

TEST_F(DirectIo, AFailedMemberIsReportedOnceAndNotWhenAlreadyMarked)
{
    // A medium error is reported as such: the member handling records the sector only.
    disks[0]->InjectError(kDataStart, 8, KX_STATUS_MEDIUM_ERROR);
    KX_IOC* ioc = Caller(3, 1, 1, KX_IOC_FLAG_READ);
    KX_StartDirectIo(ioc);
    fx.Drain();
    EXPECT_EQ(ioc->Status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(device->Reserved5, 1u) << "the medium-error sector was reported";
    EXPECT_EQ(KX_Element(device, 0, 0)->Flags, 0u);

    device->Reserved5 = 0;
    KX_Element(device, 0, 0)->Flags |= KX_ELEMENT_OFFLINE;
    KX_IOC* again = Caller(3, 1, 1, KX_IOC_FLAG_READ);
    KX_StartDirectIo(again);
    fx.Drain();
    EXPECT_EQ(again->Status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(device->Reserved5, 0u) << "an offline member is not reported";
    EXPECT_EQ(KX_Element(device, 0, 0)->Flags, KX_ELEMENT_OFFLINE);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc, again}));
}

TEST_F(DirectIo, OnAnNvmeParityArrayTheChildHoldsTheStripeLock)
{
    kxtest::deviceDoubles.nvmeHandles.insert(kHandle);
    KX_IOC* waiter = fx.GetIoc();
    taken.push_back(waiter);
    kxtest::deviceDoubles.stripeWaiter = waiter;

    // Granted at once.
    KX_IOC* ioc = Caller(1, 0, 1, KX_IOC_FLAG_READ);
    KX_StartDirectIo(ioc);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    ASSERT_EQ(kxtest::deviceDoubles.stripeLocks.size(), 1u);
    EXPECT_EQ(kxtest::deviceDoubles.stripeReleases, kxtest::deviceDoubles.stripeLocks);
    ASSERT_EQ(kxtest::deviceDoubles.stripeWaitersRun.size(), 1u);
    EXPECT_EQ(kxtest::deviceDoubles.stripeWaitersRun[0].first, waiter);

    // Queued: nothing moves until the lock resumes the child.
    kxtest::deviceDoubles.stripeLockAnswer = 0;
    KX_IOC* queued = Caller(1, 0, 1, KX_IOC_FLAG_READ);
    KX_StartDirectIo(queued);
    fx.Drain();
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_EQ(fx.busIssues.size(), 1u);
    KX_IOC* child = kxtest::deviceDoubles.stripeLocks.back();
    child->StripeGranted = 1; // the lock's grant
    KX_ScheduleCallback(child);
    fx.Drain();
    EXPECT_EQ(runs.back(), queued);
    EXPECT_EQ(queued->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(kxtest::deviceDoubles.stripeReleases.size(), 2u);
}

TEST_F(DirectIo, PhysicalIoGoesWhereTheCallerPointsAndMarksTheElementOnFailure)
{
    for (uint32_t state : {2u, 6u}) {
        KX_IOC* ioc = Caller(state, 0, 2, KX_IOC_FLAG_READ);
        ioc->Device = kFirstDisk + 2;
        ioc->Route = 1;
        ioc->Lba = 64;
        disks[2]->FillPattern(64, 2, 0x3C);
        KX_StartDirectPhysicalIo(ioc);
        fx.Drain();
        EXPECT_EQ(runs.back(), ioc);
        EXPECT_EQ(ioc->State, state);
        EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(data.back()->data(), disks[2]->Sector(64), 1024), 0);
    }
    EXPECT_EQ(KX_Element(device, 0, 2)->Flags, 0u);

    disks[2]->InjectError(100, 1, KX_STATUS_DEVICE_OFFLINE);
    KX_IOC* ioc = Caller(8, 0, 1, KX_IOC_FLAG_WRITE);
    ioc->Device = kFirstDisk + 2;
    ioc->Route = 1;
    ioc->Lba = 100;
    KX_StartDirectPhysicalIo(ioc);
    fx.Drain();
    EXPECT_EQ(ioc->Status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(ioc->State, 8u);
    // The element on that disk is marked failed (its commit waits: no commit block here).
    EXPECT_EQ(KX_Element(device, 0, 2)->Flags, KX_ELEMENT_FAILED);
    EXPECT_EQ(KX_Element(device, 0, 0)->Flags, 0u);
    EXPECT_EQ(KX_Element(device, 0, 1)->Flags, 0u);
    EXPECT_EQ(KX_DirectIoOutstanding, 0u);
}

} // namespace
