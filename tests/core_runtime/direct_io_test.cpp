// Direct I/O on a member of a logical device and direct physical I/O: one completion for the
// caller in its own state, the statuses, the member-error report and the NVMe stripe lock.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "core_fixture.h"
#include "device_doubles.h"
#include "hw_doubles.h"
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
            fx.AddPhysicalDevice(element->Disk.DeviceID, kFirstDisk + i, 1, 8192, 512);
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

    // Makes the array an NVMe parity array and gives a write record that holds stripe 0 of its
    // lock table; a read of stripe 0 then queues behind it.
    void HoldFirstStripe(KX_IOC** writer, KX_IOC** queued)
    {
        kxtest::MarkNvmeArray(kHandle);
        ASSERT_EQ(KX_NVMeAllocStripeLocks(device), 1u);
        *writer = fx.GetIoc();
        (*writer)->DeviceKey = {kHandle, 0};
        (*writer)->WorkLba = 0;
        (*writer)->Flags = KX_IOC_FLAG_WRITE;
        taken.push_back(*writer);
        ASSERT_EQ(KX_NVMeGetStripeLock(*writer), 1u);
        *queued = Caller(1, 0, 1, KX_IOC_FLAG_READ);
        KX_StartDirectIo(*queued);
        fx.Drain();
    }

    void FreeTaken()
    {
        for (KX_IOC* ioc : taken) {
            KX_FreeIoc(ioc);
        }
        taken.clear();
    }

    kxtest::CoreFixture fx{{.iocs = 7, .buffers = 2}};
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
    // Queued behind the writer: nothing moves until the writer's release resumes the child.
    KX_IOC* writer = nullptr;
    KX_IOC* queued = nullptr;
    ASSERT_NO_FATAL_FAILURE(HoldFirstStripe(&writer, &queued));
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(fx.busIssues.empty());
    KX_IOC* child = KX_NVMeReleaseStripeLock(writer);
    ASSERT_NE(child, nullptr);
    KX_NVMeRunStripeLockWaiter(child, writer->Flags2);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{queued}));
    EXPECT_EQ(queued->Status, KX_STATUS_SUCCESS);

    // The child let the stripe go: a write is granted at once, and a read behind it waits.
    ASSERT_EQ(KX_NVMeGetStripeLock(writer), 1u);
    KX_IOC* second = Caller(1, 0, 1, KX_IOC_FLAG_READ);
    KX_StartDirectIo(second);
    fx.Drain();
    EXPECT_EQ(runs.size(), 1u);
    KX_NVMeRunStripeLockWaiter(KX_NVMeReleaseStripeLock(writer), writer->Flags2);
    fx.Drain();
    EXPECT_EQ(runs.back(), second);
    KX_FREE(device->NvmeStripeLocks);
    device->NvmeStripeLocks = nullptr;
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

// The stripe lock may use the child's fields while the child waits in its bucket (its
// ReturnState among them); whether the child holds the lock is the lock's own flag.
TEST_F(DirectIo, TheStripeLockIsReleasedWhateverTheLockLeftInTheChild)
{
    KX_IOC* writer = nullptr;
    KX_IOC* queued = nullptr;
    ASSERT_NO_FATAL_FAILURE(HoldFirstStripe(&writer, &queued));
    KX_IOC* child = KX_NVMeReleaseStripeLock(writer);
    ASSERT_NE(child, nullptr);
    child->ReturnState = 0; // the lock's own use of the field
    KX_NVMeRunStripeLockWaiter(child, writer->Flags2);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{queued}));
    ASSERT_EQ(KX_NVMeGetStripeLock(writer), 1u) << "the child left the bucket";

    // Not an NVMe array: no lock is taken, the writer's hold does not stop the read.
    kxtest::ClearNvmeArrays();
    KX_IOC* plain = Caller(1, 0, 1, KX_IOC_FLAG_READ);
    KX_StartDirectIo(plain);
    fx.Drain();
    EXPECT_EQ(runs.back(), plain);
    EXPECT_EQ(KX_NVMeReleaseStripeLock(writer), nullptr);
    KX_FREE(device->NvmeStripeLocks);
    device->NvmeStripeLocks = nullptr;
}

// Completions that come later, in another order than the issues: each caller resumes once, in
// its own state, when its own member answers.
TEST_F(DirectIo, DeferredCompletionsResumeEachCallerOnceInCompletionOrder)
{
    disks[0]->delayMs = 7;
    disks[1]->delayMs = 3;
    disks[2]->delayMs = 5;
    disks[0]->FillPattern(kDataStart, 8, 0x10);
    disks[1]->FillPattern(kDataStart, 8, 0x20);
    disks[2]->FillPattern(64, 2, 0x30);
    KX_IOC* first = Caller(4, 0, 8, KX_IOC_FLAG_READ);  // member 0
    KX_IOC* second = Caller(5, 8, 8, KX_IOC_FLAG_READ); // member 1
    KX_IOC* physical = Caller(6, 0, 2, KX_IOC_FLAG_READ);
    physical->Device = kFirstDisk + 2;
    physical->Route = 1;
    physical->Lba = 64;
    KX_StartDirectIo(first);
    KX_StartDirectIo(second);
    KX_StartDirectPhysicalIo(physical);
    fx.Drain();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(KX_DirectIoOutstanding, 3u);
    fx.AdvanceMs(3);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{second}));
    fx.AdvanceMs(4);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{second, physical, first}));
    EXPECT_EQ(KX_DirectIoOutstanding, 0u);
    for (KX_IOC* ioc : {first, second, physical}) {
        EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
        EXPECT_EQ(ioc->Callback, Record);
    }
    EXPECT_EQ((std::vector<uint32_t>{first->State, second->State, physical->State}),
              (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_EQ(std::memcmp(data[0]->data(), disks[0]->Sector(kDataStart), 8 * 512), 0);
    EXPECT_EQ(std::memcmp(data[1]->data(), disks[1]->Sector(kDataStart), 8 * 512), 0);
    EXPECT_EQ(std::memcmp(data[2]->data(), disks[2]->Sector(64), 2 * 512), 0);
}

// The element of a failed physical I/O is the one whose handle and whole route word (bus kind
// and path) are the caller's: on a non-zero path, with a second element of the same handle on
// another path, and for a device the bus does not have.
TEST_F(DirectIo, PhysicalIoFailuresMarkTheElementOfThatHandleAndPath)
{
    const uint16_t pathTwo = 1 | (2 << KX_ROUTE_PATH_SHIFT);
    KX_Element(device, 0, 1)->Disk.DeviceHandle = {kFirstDisk + 2, 1};       // same disk, path 0
    KX_Element(device, 0, 2)->Disk.DeviceHandle = {kFirstDisk + 2, pathTwo}; // path 2
    KX_IOC* ioc = Caller(3, 0, 1, KX_IOC_FLAG_READ);
    ioc->Device = kFirstDisk + 2;
    ioc->Route = pathTwo; // the fake bus answers a path other than 0 with 36
    KX_StartDirectPhysicalIo(ioc);
    fx.Drain();
    EXPECT_EQ(ioc->Status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(ioc->Route, pathTwo) << "the caller's route word is its own";
    EXPECT_EQ(KX_Element(device, 0, 2)->Flags, KX_ELEMENT_FAILED);
    EXPECT_EQ(KX_Element(device, 0, 1)->Flags, 0u) << "the same disk on another path is not it";

    KX_Element(device, 0, 0)->Disk.DeviceHandle = {40, 1}; // a disk the bus does not have
    KX_IOC* missing = Caller(3, 0, 1, KX_IOC_FLAG_WRITE);
    missing->Device = 40;
    missing->Route = 1;
    KX_StartDirectPhysicalIo(missing);
    fx.Drain();
    EXPECT_EQ(missing->Status, KX_STATUS_IO_ERROR);
    // A second failure in the span loses the data: marked failed, not committed.
    EXPECT_EQ(KX_Element(device, 0, 0)->Flags, KX_ELEMENT_FAILED_TRANSIENT);

    // No logical device behind the key: the failure is reported, nothing is marked.
    const uint32_t before[3] = {KX_Element(device, 0, 0)->Flags, KX_Element(device, 0, 1)->Flags,
                                KX_Element(device, 0, 2)->Flags};
    KX_IOC* orphan = Caller(3, 0, 1, KX_IOC_FLAG_READ);
    orphan->DeviceKey = {kHandle + 1, 0};
    orphan->Device = 40;
    orphan->Route = 1;
    KX_StartDirectPhysicalIo(orphan);
    fx.Drain();
    EXPECT_EQ(orphan->Status, KX_STATUS_IO_ERROR);
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(KX_Element(device, 0, i)->Flags, before[i]);
    }
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc, missing, orphan}));
}

} // namespace
