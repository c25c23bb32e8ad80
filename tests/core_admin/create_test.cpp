// Array creation end to end: every level and shape the rules allow, in both sector sizes and at
// the limits, checked against the sizes the rules give; every refusal with its status; a size
// query; and after each creation a power cycle whose start-up reads the same arrays back from
// the disks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "admin_fixture.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_task_services.h"

namespace admin {
namespace {

constexpr uint64_t kDisk512 = 0xD00; // ids 0xD00.. on devices 10..
constexpr uint64_t kDisk4K = 0xE00;  // ids 0xE00.. on devices 40..
constexpr uint16_t kEventDeviceCreated = 1138;
constexpr uint16_t kEventCreateCompleted = 1027;

// What the rules give for a request: sectors of capacity and of each element's data.
struct Expected {
    uint64_t capacity;
    uint64_t dataSectors;
};

Expected ExpectedSizes(const CreateSpec& spec, uint64_t mib)
{
    auto ceilDiv = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    switch (spec.level) {
    case KX_LEVEL_PARITY: {
        const uint64_t segment = ceilDiv(spec.sizeMiB, spec.spans * (spec.members - 1));
        return {segment * mib * (spec.members - 1) * spec.spans, segment * mib};
    }
    case KX_LEVEL_MIRROR: {
        const uint64_t segment = ceilDiv(spec.sizeMiB, spec.spans);
        return {segment * mib * spec.spans, segment * mib};
    }
    case KX_LEVEL_VOLUME:
        return {spec.sizeMiB * mib, 0};
    default:
        return {spec.sizeMiB * mib, spec.sizeMiB * mib};
    }
}

class Creation : public AdminTest {
  protected:
    void SetUp() override
    {
        AdminTest::SetUp();
        for (uint16_t i = 0; i < 17; ++i) {
            Member(10 + i, kDisk512 + i);
        }
        for (uint16_t i = 0; i < 3; ++i) {
            Member(40 + i, kDisk4K + i, true);
        }
        Boot();
    }

    // The array as it stands, to compare with what start-up rebuilds.
    struct Snapshot {
        uint64_t id;
        uint32_t level, spans, members;
        uint64_t capacity;
        uint8_t is4K;
        std::vector<KX_CORE_LOGICAL_ELEMENT> elements;
    };
    static Snapshot Take(const KX_CORE_LOGICAL_DEVICE* d)
    {
        Snapshot s{d->Id.DeviceID,
                   d->base_type,
                   d->first_count,
                   d->second_count,
                   d->Capacity,
                   d->SectorIs4K,
                   {}};
        for (uint32_t span = 0; span < d->first_count; ++span) {
            for (uint32_t c = 0; c < d->second_count; ++c) {
                s.elements.push_back(*KX_Element(d, span, c));
            }
        }
        return s;
    }
    void ExpectReadBack(const Snapshot& s)
    {
        const uint32_t handle = KX_FindLogicalDeviceById(s.id);
        ASSERT_NE(handle, 0u) << std::hex << s.id << " not found after start-up";
        const KX_CORE_LOGICAL_DEVICE* d = KX_LogicalDevices[handle];
        EXPECT_EQ(d->base_type, s.level);
        EXPECT_EQ(d->first_count, s.spans);
        EXPECT_EQ(d->second_count, s.members);
        EXPECT_EQ(d->Capacity, s.capacity);
        EXPECT_EQ(d->SectorIs4K, s.is4K);
        EXPECT_EQ(d->State, KX_LD_STATE_NORMAL);
        for (uint32_t i = 0; i < s.elements.size(); ++i) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(d, i / s.members, i % s.members);
            EXPECT_EQ(uint64_t{e->Disk.DeviceID}, s.elements[i].Disk.DeviceID) << i;
            EXPECT_EQ(e->ExtentStart, s.elements[i].ExtentStart) << i;
            EXPECT_EQ(e->ExtentSectors, s.elements[i].ExtentSectors) << i;
            EXPECT_EQ(e->DataStart, s.elements[i].DataStart) << i;
            EXPECT_EQ(e->DataSectors, s.elements[i].DataSectors) << i;
        }
    }
    void PowerCycle()
    {
        PowerOff();
        Boot();
    }
    uint64_t FreeMiB(uint64_t id)
    {
        const KX_CORE_PHYSICAL_DEVICE* disk = ById(id);
        const uint64_t mib = disk->Is4K ? kMiB4K : MiB512;
        const uint64_t first = disk->Is4K ? 0x20000 : kFirstData512;
        return (disk->Capacity - first) / mib;
    }
};

TEST_F(Creation, EveryLevelAndShapeIsBuiltAndReadBack)
{
    const CreateSpec specs[] = {
        {KX_LEVEL_MIRROR, 4, 1, 1000, Ids(kDisk512, 4)},      // RAID0 of 4
        {KX_LEVEL_MIRROR, 1, 2, 1001, Ids(kDisk512 + 4, 2)},  // RAID1
        {KX_LEVEL_MIRROR, 2, 2, 1001, Ids(kDisk512 + 6, 4)},  // RAID10
        {KX_LEVEL_MIRROR, 1, 3, 64, Ids(kDisk512 + 10, 3)},   // three copies
        {KX_LEVEL_PARITY, 1, 3, 1000, Ids(kDisk512 + 13, 3)}, // RAID5
        {KX_LEVEL_PARITY, 2, 3, 999, Ids(kDisk512, 6)},       // RAID50
        {KX_LEVEL_VOLUME, 3, 1, 700, Ids(kDisk512 + 6, 3)},   // volume on its first member
        {KX_LEVEL_LEGACY, 1, 1, 100, {kDisk512 + 16}},        // a one-disk array
        {KX_LEVEL_MIRROR, 1, 2, 300, Ids(kDisk4K, 2)},        // RAID1, 4K
        {KX_LEVEL_PARITY, 1, 3, 200, Ids(kDisk4K, 3)},        // RAID5, 4K, beside it
        {KX_LEVEL_VOLUME, 1, 1, 5, {kDisk4K + 2}},            // volume, 4K
    };
    std::vector<Snapshot> made;
    for (const CreateSpec& spec : specs) {
        SCOPED_TRACE(testing::Message() << spec.level << " " << spec.spans << "x" << spec.members);
        KX_CORE_LOGICAL_DEVICE* d = nullptr;
        ASSERT_EQ(Create(spec, &d), KX_STATUS_SUCCESS);
        ASSERT_NE(d, nullptr);
        const bool is4K = spec.disks[0] >= kDisk4K;
        const uint64_t mib = is4K ? kMiB4K : MiB512;
        const Expected want = ExpectedSizes(spec, mib);
        EXPECT_EQ(d->Capacity, want.capacity);
        EXPECT_EQ(d->SectorIs4K, is4K ? 1 : 0);
        const uint32_t spans = spec.level == KX_LEVEL_VOLUME ? 1 : spec.spans;
        EXPECT_EQ(d->first_count, spans) << "a volume keeps only the members it used";
        for (uint32_t s = 0; s < d->first_count; ++s) {
            for (uint32_t c = 0; c < d->second_count; ++c) {
                const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(d, s, c);
                EXPECT_EQ(uint64_t{e->Disk.DeviceID}, spec.disks[s * spec.members + c]);
                EXPECT_EQ(e->DataStart, e->ExtentStart + 10 * mib);
                if (spec.level != KX_LEVEL_VOLUME) {
                    EXPECT_EQ(e->DataSectors, want.dataSectors);
                    EXPECT_EQ(e->ExtentSectors, want.dataSectors + 10 * mib);
                } else {
                    EXPECT_GE(e->DataSectors, want.capacity);
                }
            }
        }
        EXPECT_EQ(d->ParentCount, 1u);
        EXPECT_EQ(d->Options & KX_OPTION_NOT_INITIALISED,
                  d->second_count > 1 ? KX_OPTION_NOT_INITIALISED : 0u);
        made.push_back(Take(d));
        // A fresh start-up finds every array made so far, exactly as it was built.
        PowerCycle();
        for (const Snapshot& s : made) {
            ExpectReadBack(s);
        }
    }
    EXPECT_TRUE(kxtest::TaskStarts(fx).empty()) << "flag 0x1000: no initial task";
}

TEST_F(Creation, TheLimitsOfSizeAndSetWidth)
{
    // Exactly the free space of the smallest member fits; one MiB more does not.
    const uint64_t most = FreeMiB(kDisk512) - 10;
    EXPECT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, most + 1, Ids(kDisk512, 2)}), KX_STATUS_NO_SPACE);
    KX_CORE_LOGICAL_DEVICE* d = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, most, Ids(kDisk512, 2)}, &d), KX_STATUS_SUCCESS);
    EXPECT_EQ(d->Capacity, most * MiB512);
    EXPECT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 1, Ids(kDisk512, 2)}), KX_STATUS_NO_SPACE)
        << "the disks are full";
    // Sixteen members per parity span, the most there may be.
    ASSERT_EQ(Create({KX_LEVEL_PARITY, 1, 16, 1500, Ids(kDisk512 + 1, 16)}, &d), KX_STATUS_NO_SPACE)
        << "member 0xD01 is full";
    ASSERT_EQ(Create({KX_LEVEL_PARITY, 1, 15, 1400, Ids(kDisk512 + 2, 15)}, &d), KX_STATUS_SUCCESS);
    EXPECT_EQ(d->Capacity, 1400 * MiB512);
    const Snapshot s = Take(d);
    PowerCycle();
    ExpectReadBack(s);
    // A volume spread over members: 25 MiB are left on the first (15 of them for data, the
    // rest its reserve), the next two give all they have.
    const uint64_t left = FreeMiB(kDisk4K) - 10;
    ASSERT_EQ(Create({KX_LEVEL_VOLUME, 1, 1, left - 25, {kDisk4K}}), KX_STATUS_SUCCESS);
    ASSERT_EQ(Create({KX_LEVEL_VOLUME, 3, 1, 2 * left + 16, Ids(kDisk4K, 3)}), KX_STATUS_NO_SPACE)
        << "one MiB short";
    ASSERT_EQ(Create({KX_LEVEL_VOLUME, 3, 1, 2 * left + 15, Ids(kDisk4K, 3)}, &d),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(d->first_count, 3u) << "every member holds a part";
    EXPECT_EQ(d->Capacity, (2 * left + 15) * kMiB4K);
    EXPECT_EQ(KX_Element(d, 0, 0)->DataSectors, 15 * kMiB4K);
    EXPECT_EQ(Create({KX_LEVEL_VOLUME, 3, 1, 5, Ids(kDisk4K, 3)}), KX_STATUS_NO_SPACE)
        << "the volume members together are short of the size";
    const Snapshot v = Take(d);
    PowerCycle();
    ExpectReadBack(v);
}

TEST_F(Creation, EveryRefusalHasItsStatusAndLeavesNothing)
{
    ById(kDisk512 + 3)->State = KX_PD_STATE_SMART_ERROR;
    fx.Disk(14)->SetOffline(); // the machine's own scan of the disks finds it so
    ById(kDisk512 + 5)->Type = KX_PD_TYPE_UNKNOWN;
    const uint64_t missing = 0xBAD;
    struct Case {
        const char* what;
        CreateSpec spec;
        uint32_t status;
    };
    CreateSpec mixed{KX_LEVEL_MIRROR, 1, 2, 10, {kDisk512, kDisk4K}};
    CreateSpec volumeWide{KX_LEVEL_VOLUME, 1, 2, 10, Ids(kDisk512, 2)};
    CreateSpec shortList{KX_LEVEL_MIRROR, 2, 2, 10, Ids(kDisk512, 3)};
    CreateSpec both{KX_LEVEL_MIRROR, 1, 2, 10, Ids(kDisk512, 2)};
    both.flags = KX_CREATE_FLAG_NO_TASK | KX_CREATE_FLAG_ZERO_TASK | KX_CREATE_FLAG_NO_ZERO;
    CreateSpec protect{KX_LEVEL_PARITY, 1, 4, 10, Ids(kDisk512 + 6, 4)};
    protect.protect = 9;
    const Case cases[] = {
        {"task flags together", both, KX_STATUS_INVALID_PARAMETER},
        {"protect level 9", protect, KX_STATUS_INVALID_PARAMETER},
        {"no spans", {KX_LEVEL_MIRROR, 0, 2, 10, Ids(kDisk512, 2)}, KX_STATUS_INVALID_PARAMETER},
        {"17 per parity span",
         {KX_LEVEL_PARITY, 1, 17, 10, Ids(kDisk512, 17)},
         KX_STATUS_INVALID_PARAMETER},
        {"2 per parity span",
         {KX_LEVEL_PARITY, 1, 2, 10, Ids(kDisk512, 2)},
         KX_STATUS_INVALID_PARAMETER},
        {"mirror of one", {KX_LEVEL_MIRROR, 1, 1, 10, {kDisk512}}, KX_STATUS_INVALID_PARAMETER},
        {"17 copies", {KX_LEVEL_MIRROR, 1, 17, 10, Ids(kDisk512, 17)}, KX_STATUS_INVALID_PARAMETER},
        {"size 0", {KX_LEVEL_MIRROR, 1, 2, 0, Ids(kDisk512, 2)}, KX_STATUS_INVALID_PARAMETER},
        {"volume size 0", {KX_LEVEL_VOLUME, 1, 1, 0, {kDisk512}}, KX_STATUS_INVALID_PARAMETER},
        {"unknown level", {7160, 1, 2, 10, Ids(kDisk512, 2)}, KX_STATUS_INVALID_PARAMETER},
        {"mixed sector sizes", mixed, KX_STATUS_INVALID_PARAMETER},
        {"volume of two per span", volumeWide, KX_STATUS_INVALID_PARAMETER},
        {"fewer ids than members", shortList, KX_STATUS_INVALID_PARAMETER},
        {"legacy of two",
         {KX_LEVEL_LEGACY, 2, 1, 10, Ids(kDisk512, 2)},
         KX_STATUS_INVALID_PARAMETER},
        {"one disk twice",
         {KX_LEVEL_MIRROR, 1, 2, 10, {kDisk512, kDisk512}},
         KX_STATUS_DUPLICATE_DEVICE},
        {"SMART error",
         {KX_LEVEL_MIRROR, 1, 2, 10, {kDisk512, kDisk512 + 3}},
         KX_STATUS_SMART_ERROR},
        {"offline",
         {KX_LEVEL_MIRROR, 1, 2, 10, {kDisk512, kDisk512 + 4}},
         KX_STATUS_DEVICE_OFFLINE},
        {"missing", {KX_LEVEL_MIRROR, 1, 2, 10, {kDisk512, missing}}, KX_STATUS_DEVICE_OFFLINE},
        {"not initialised",
         {KX_LEVEL_MIRROR, 1, 2, 10, {kDisk512, kDisk512 + 5}},
         KX_STATUS_NOT_INITIALIZED},
        {"beyond the space",
         {KX_LEVEL_PARITY, 1, 3, 8000, Ids(kDisk512 + 6, 3)},
         KX_STATUS_NO_SPACE},
        {"257 spans", {KX_LEVEL_MIRROR, 257, 1, 257, Ids(0x7000, 257)}, KX_STATUS_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(c.spec), c.status) << c.what;
    }
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        EXPECT_EQ(KX_LogicalDevices[handle], nullptr) << "a refused request left array " << handle;
    }
    EXPECT_EQ(EventCount(kEventDeviceCreated), 0u);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

// The ids of a disk: the 64-bit id and the handle words must name one disk, or the extent
// would be measured on one disk and used on the other.
TEST_F(Creation, AnIdWithAnotherDisksHandleIsRefused)
{
    std::vector<uint8_t> command = CreatePacket({KX_LEVEL_MIRROR, 1, 2, 10, Ids(kDisk512, 2)});
    KX_MGMT_DEVICE_ID second;
    uint8_t* ids = command.data() + 32 + sizeof(KX_CREATE_DEVICE_PACKET);
    std::memcpy(&second, ids + sizeof(second), sizeof(second));
    second.DeviceHandle = ById(kDisk512 + 9)->Id.DeviceHandle;
    std::memcpy(ids + sizeof(second), &second, sizeof(second));
    EXPECT_EQ(RunCommand(KX_CreateDevice, command), KX_STATUS_DEVICE_OFFLINE);
    EXPECT_EQ(KX_LogicalDevices[1], nullptr);
}

// Counts from the packet are bounded by what was received: ids past the bytes received are
// never read, spares never read past their four slots.
TEST_F(Creation, CountsBeyondThePacketAreRefused)
{
    CreateSpec spec{KX_LEVEL_MIRROR, 1, 2, 10, Ids(kDisk512, 2)};
    std::vector<uint8_t> command = CreatePacket(spec);
    const uint32_t whole = static_cast<uint32_t>(command.size());
    EXPECT_EQ(RunCommand(KX_CreateDevice, command, whole - 1), KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RunCommand(KX_CreateDevice, command, 40), KX_STATUS_INVALID_PARAMETER);
    // A count whose bytes would wrap a 32-bit size.
    spec.memberCountOverride = 0x0CCCCCCD;
    command = CreatePacket(spec);
    EXPECT_EQ(RunCommand(KX_CreateDevice, command), KX_STATUS_INVALID_PARAMETER);
    // Eight spares claimed: only the packet's four slots are spares, the members stay members.
    spec = {KX_LEVEL_MIRROR, 1, 2, 10, Ids(kDisk512, 2)};
    spec.spares = {kDisk512 + 2};
    command = CreatePacket(spec);
    KX_StoreLe32(command.data() + 32 + offsetof(KX_CREATE_DEVICE_PACKET, SpareCount), 8);
    ASSERT_EQ(RunCommand(KX_CreateDevice, command), KX_STATUS_SUCCESS);
    ASSERT_NE(KX_LogicalDevices[1], nullptr);
    EXPECT_EQ(KX_LogicalDevices[1]->SpareCount, 1u);
    EXPECT_EQ(uint64_t{KX_LogicalDevices[1]->Spares[0].DeviceID}, kDisk512 + 2);
    EXPECT_EQ(RunCommand(KX_CreateDevice, command, 31), KX_STATUS_INVALID_PARAMETER)
        << "not even a header";
}

TEST_F(Creation, SparesGivenAtCreationMustBeAbleToStandIn)
{
    ById(kDisk512 + 5)->Type = KX_PD_TYPE_UNKNOWN;
    CreateSpec spec{KX_LEVEL_MIRROR, 1, 2, 10, Ids(kDisk512, 2)};
    // A member, an uninitialised disk, a 4K disk, a good one.
    spec.spares = {kDisk512 + 1, kDisk512 + 5, kDisk4K, kDisk512 + 6};
    KX_CORE_LOGICAL_DEVICE* d = nullptr;
    ASSERT_EQ(Create(spec, &d), KX_STATUS_SUCCESS);
    ASSERT_EQ(d->SpareCount, 1u);
    EXPECT_EQ(uint64_t{d->Spares[0].DeviceID}, kDisk512 + 6);
    EXPECT_EQ(d->SpareCapacity, KX_CREATE_SPARE_CAPACITY);
    // A null id in a spare slot is no spare.
    spec = {KX_LEVEL_MIRROR, 1, 2, 10, Ids(kDisk512 + 2, 2)};
    spec.spares = {0};
    ASSERT_EQ(Create(spec, &d), KX_STATUS_SUCCESS);
    EXPECT_EQ(d->SpareCount, 0u);
}

TEST_F(Creation, InitialTasksAndWhatIsCommitted)
{
    const uint64_t generation = KX_ConfigGeneration;
    KX_CORE_LOGICAL_DEVICE* d = nullptr;
    CreateSpec raid5{KX_LEVEL_PARITY, 1, 3, 30, Ids(kDisk512, 3)};
    raid5.flags = KX_CREATE_FLAG_NO_ZERO;
    ASSERT_EQ(Create(raid5, &d), KX_STATUS_SUCCESS);
    ASSERT_EQ(kxtest::TaskStarts(fx).size(), 1u);
    EXPECT_EQ(kxtest::TaskStarts(fx)[0].taskKind, KX_TASK_CREATE);
    EXPECT_EQ(kxtest::TaskStarts(fx)[0].handle, d->Id.DeviceHandle.Internal);
    // The Create task ran its regions to the end: the array carries its own data now.
    EXPECT_EQ(d->SavedTaskKind, KX_TASK_CREATE);
    EXPECT_EQ(d->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(d->Partner, nullptr);
    EXPECT_EQ(d->Options & KX_OPTION_RECONSTRUCT_WRITES, 0u) << "parity is whole now";
    EXPECT_EQ(EventCount(kEventCreateCompleted), 1u) << "completes with its task";
    // No zeroing was asked for (the zeroing itself is tested with the device routines).
    auto headWrites = [&](const KX_CORE_LOGICAL_DEVICE* array) {
        size_t n = 0;
        for (const kxtest::BusIssue& issue : fx.busIssues) {
            for (uint32_t c = 0; c < array->second_count; ++c) {
                const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(array, 0, c);
                n += (issue.flags & KX_IOC_FLAG_WRITE) != 0 && issue.lba == e->DataStart &&
                             issue.sectors == 32 && issue.device == e->Disk.DeviceHandle.Internal
                         ? 1
                         : 0;
            }
        }
        return n;
    };
    EXPECT_EQ(headWrites(d), 0u);

    // A legacy array has nothing to build: it is created without a task and committed.
    CreateSpec legacy{KX_LEVEL_LEGACY, 1, 1, 10, {kDisk512 + 3}};
    legacy.flags = KX_CREATE_FLAG_NO_ZERO;
    ASSERT_EQ(Create(legacy, &d), KX_STATUS_SUCCESS);
    EXPECT_EQ(d->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(kxtest::TaskStarts(fx).size(), 1u);
    EXPECT_GT(KX_ConfigGeneration, generation) << "committed at once";
    EXPECT_EQ(EventCount(kEventCreateCompleted), 2u);

    // Zero task: hidden while it runs, shown once it has run; no zeroing of the start on
    // request.
    CreateSpec zero{KX_LEVEL_MIRROR, 2, 1, 30, Ids(kDisk512 + 4, 2)};
    zero.flags = KX_CREATE_FLAG_ZERO_TASK | KX_CREATE_FLAG_NO_ZERO;
    ASSERT_EQ(Create(zero, &d), KX_STATUS_SUCCESS);
    EXPECT_EQ(d->SavedTaskKind, KX_TASK_ZERO);
    EXPECT_EQ(d->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(d->Options & KX_OPTION_HIDDEN, 0u) << "shown once its task has run";
    EXPECT_EQ(headWrites(d), 0u) << "no zeroing of the start on request";
    EXPECT_EQ(kxtest::TaskStarts(fx).size(), 2u);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

TEST_F(Creation, AUsedIdIsReplacedAndTheNumbersRunOut)
{
    KX_CORE_LOGICAL_DEVICE* first = nullptr;
    CreateSpec spec{KX_LEVEL_MIRROR, 1, 2, 10, Ids(kDisk512, 2)};
    spec.requestedId = 0x1234;
    ASSERT_EQ(Create(spec, &first), KX_STATUS_SUCCESS);
    EXPECT_EQ(uint64_t{first->Id.DeviceID}, 0x1234u);
    KX_CORE_LOGICAL_DEVICE* second = nullptr;
    ASSERT_EQ(Create(spec, &second), KX_STATUS_SUCCESS);
    EXPECT_NE(uint64_t{second->Id.DeviceID}, 0x1234u) << "a held id is drawn afresh";
    EXPECT_NE(uint64_t{second->Id.DeviceID}, 0u);
    // Every number taken: 46.
    std::vector<uint32_t> filled;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_LogicalDevices[handle] == nullptr) {
            AddDevice(handle, KX_LEVEL_LEGACY, 1, 1, {nullptr});
            filled.push_back(handle);
        }
    }
    EXPECT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 10, Ids(kDisk512 + 2, 2)}), KX_STATUS_NO_FREE_HANDLE);
    for (uint32_t handle : filled) {
        KX_FreeLogicalDevice(KX_LogicalDevices[handle]);
        KX_LogicalDevices[handle] = nullptr;
    }
}

TEST_F(Creation, TheSizeQueryAnswersTheLargestArray)
{
    std::vector<uint8_t> command = CreatePacket({KX_LEVEL_PARITY, 1, 3, 0, Ids(kDisk512, 3)});
    // A read command: the read code, then the create parameters.
    std::vector<uint8_t> query(command.begin() + 28, command.end());
    KX_StoreLe32(query.data(), KX_CREATE_QUERY_READ_CODE);
    KX_CREATE_QUERY_RESULT reply;
    std::memset(&reply, 0xEE, sizeof(reply));
    ASSERT_EQ(RunCommand(KX_CreateDevice, query, UINT32_MAX, &reply, sizeof(reply)),
              KX_STATUS_SUCCESS);
    const uint64_t perMember = FreeMiB(kDisk512) - 10;
    EXPECT_EQ(uint64_t{reply.SizeMiB}, 2 * perMember);
    EXPECT_EQ(reply.base_type, KX_LEVEL_PARITY);
    EXPECT_EQ(reply.first_count, 1u);
    EXPECT_EQ(reply.second_count, 3u);
    EXPECT_EQ(reply.Untouched0[0], 0xEE) << "other bytes are left as they were";
    EXPECT_EQ(KX_LogicalDevices[1], nullptr) << "a query creates nothing";
    // The size it answered can be created.
    KX_CORE_LOGICAL_DEVICE* d = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_PARITY, 1, 3, reply.SizeMiB, Ids(kDisk512, 3)}, &d),
              KX_STATUS_SUCCESS);
    // A stripe asks with a protect level it cannot hold: the answer is what creation gives.
    command = CreatePacket({KX_LEVEL_MIRROR, 3, 1, 0, Ids(kDisk512 + 3, 3), 0, 1});
    query.assign(command.begin() + 28, command.end());
    KX_StoreLe32(query.data(), KX_CREATE_QUERY_READ_CODE);
    ASSERT_EQ(RunCommand(KX_CreateDevice, query, UINT32_MAX, &reply, sizeof(reply)),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(uint64_t{reply.SizeMiB}, 3 * perMember);
}

} // namespace
} // namespace admin
