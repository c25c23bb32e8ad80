// Migration and expansion targets, and the transform size question: the sizes are a table
// worked out by hand from the allocation rules (4 GiB member disks: 3584 MiB past the first
// data sector, 10 MiB of every element reserved), never from the code under test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "admin_fixture.h"
#include "kx_config_admin.h"
#include "kx_config_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task.h"

namespace admin {
namespace {

constexpr uint64_t kDisk = 0xE00; // disk ids 0xE00 .. 0xE05

class Migrate : public AdminTest {
  protected:
    void SetUp() override
    {
        AdminTest::SetUp();
        for (uint16_t i = 0; i < 6; ++i) {
            Member(20 + i, kDisk + i);
        }
        Boot();
    }
    // The request record as the transform start converts a command 8 packet.
    std::vector<uint8_t> Request(const KX_CORE_LOGICAL_DEVICE* source, uint32_t level,
                                 uint32_t spans, uint32_t members, uint64_t sizeMiB,
                                 const std::vector<uint64_t>& disks, uint32_t flags = 0,
                                 uint32_t protect = 0)
    {
        std::vector<uint8_t> bytes(KX_TransformRequestSize(static_cast<uint32_t>(disks.size())), 0);
        KX_TRANSFORM_REQUEST* r = reinterpret_cast<KX_TRANSFORM_REQUEST*>(bytes.data());
        r->Level = level;
        r->DeviceId = source->Id.DeviceID;
        r->Device = source->Id.DeviceHandle;
        r->MemberCount = static_cast<uint32_t>(disks.size());
        r->RequestFlags = flags;
        r->SizeMiB = sizeMiB;
        r->first_count = spans;
        r->second_count = members;
        r->ProtectLevel = protect;
        r->Priority = 30;
        for (size_t i = 0; i < disks.size(); ++i) {
            KX_MGMT_DEVICE_ID wire = WireId(disks[i]);
            r->Members[i].DeviceID = wire.DeviceID;
            r->Members[i].DeviceHandle = wire.DeviceHandle;
        }
        return bytes;
    }
    uint64_t Query(std::vector<uint8_t>& request, uint32_t* status)
    {
        KX_TRANSFORM_QUERY_ANSWER answer;
        std::memset(&answer, 0xEE, sizeof(answer));
        *status = KX_CalculateTransformMaxSize(request.data(), &answer);
        if (*status == KX_STATUS_SUCCESS) {
            EXPECT_EQ(answer.Untouched0[0], 0xEE) << "the rest of the reply is left alone";
        }
        return answer.SizeMiB;
    }
    static bool AnySharedMark(const KX_CORE_LOGICAL_DEVICE* device)
    {
        for (uint32_t s = 0; s < device->first_count; ++s) {
            for (uint32_t c = 0; c < device->second_count; ++c) {
                if ((KX_Element(device, s, c)->Flags & KX_ELEMENT_MARK_SHARED) != 0) {
                    return true;
                }
            }
        }
        return false;
    }
    KX_CORE_LOGICAL_DEVICE* MakeSource(uint32_t level, uint32_t spans, uint32_t members,
                                       uint64_t sizeMiB, std::vector<uint64_t> disks)
    {
        KX_CORE_LOGICAL_DEVICE* device = nullptr;
        EXPECT_EQ(Create({level, spans, members, sizeMiB, disks}, &device), KX_STATUS_SUCCESS);
        return device;
    }
};

// The size question: per member the free space less the 10 MiB reserve, times the data
// members; a volume the free space of all its members; members shared with the source count
// the space behind the source's extent as theirs.
TEST_F(Migrate, TheSizeQueryAnswersFromTheFreeSpaceByTheRules)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeSource(KX_LEVEL_MIRROR, 1, 2, 1000, Ids(kDisk, 2));
    ASSERT_NE(mirror, nullptr);
    KX_CORE_LOGICAL_DEVICE* volume = MakeSource(KX_LEVEL_VOLUME, 1, 1, 1000, {kDisk + 5});
    ASSERT_NE(volume, nullptr);
    const uint64_t free = kFreeMiB - 10; // a fresh disk's element
    struct Case {
        const char* what;
        KX_CORE_LOGICAL_DEVICE* source;
        uint32_t level, spans, members;
        std::vector<uint64_t> disks;
        uint64_t expected;
    } cases[] = {
        {"RAID5 of three fresh disks", mirror, KX_LEVEL_PARITY, 1, 3, Ids(kDisk + 2, 3), 2 * free},
        {"mirror onto two fresh disks", mirror, KX_LEVEL_MIRROR, 1, 2, Ids(kDisk + 2, 2), free},
        {"stripe of three fresh disks", mirror, KX_LEVEL_MIRROR, 3, 1, Ids(kDisk + 2, 3), 3 * free},
        {"volume onto a fresh disk", mirror, KX_LEVEL_VOLUME, 1, 1, {kDisk + 2}, free},
        // The volume's own disk keeps its element and the space behind it: all of both disks.
        {"volume grown by a disk",
         volume,
         KX_LEVEL_VOLUME,
         2,
         1,
         {kDisk + 5, kDisk + 2},
         free + free},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> request = Request(c.source, c.level, c.spans, c.members, 0, c.disks);
        uint32_t status = 0;
        EXPECT_EQ(Query(request, &status), c.expected);
        EXPECT_EQ(status, KX_STATUS_SUCCESS);
        EXPECT_EQ(reinterpret_cast<KX_TRANSFORM_REQUEST*>(request.data())->SizeMiB, c.expected)
            << "the request carries the answer too";
        EXPECT_FALSE(AnySharedMark(c.source)) << "a question leaves no mark on the source";
        EXPECT_EQ(c.source->Partner, nullptr);
    }
}

// Every refusal the rules list, with its status, and nothing left behind.
TEST_F(Migrate, RequestsTheRulesRefuseEndWithTheirStatus)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeSource(KX_LEVEL_MIRROR, 1, 2, 1000, Ids(kDisk, 2));
    ASSERT_NE(mirror, nullptr);
    struct Case {
        const char* what;
        uint32_t level, spans, members;
        std::vector<uint64_t> disks;
        uint32_t protect;
        uint32_t status;
    } cases[] = {
        {"zero spans", KX_LEVEL_MIRROR, 0, 2, Ids(kDisk + 2, 2), 0, KX_STATUS_INVALID_PARAMETER},
        {"protect level above 8", KX_LEVEL_PARITY, 1, 4, Ids(kDisk + 2, 4), 9,
         KX_STATUS_INVALID_PARAMETER},
        {"two members of parity", KX_LEVEL_PARITY, 1, 2, Ids(kDisk + 2, 2), 0,
         KX_STATUS_INVALID_PARAMETER},
        {"a stripe of one", KX_LEVEL_MIRROR, 1, 1, {kDisk + 2}, 0, KX_STATUS_INVALID_PARAMETER},
        {"unknown level", 7160, 1, 2, Ids(kDisk + 2, 2), 0, KX_STATUS_INVALID_PARAMETER},
        {"more members than listed", KX_LEVEL_MIRROR, 2, 2, Ids(kDisk + 2, 3), 0,
         KX_STATUS_INVALID_PARAMETER},
        {"a disk twice",
         KX_LEVEL_MIRROR,
         1,
         2,
         {kDisk + 2, kDisk + 2},
         0,
         KX_STATUS_DUPLICATE_DEVICE},
        {"a disk nobody has",
         KX_LEVEL_MIRROR,
         1,
         2,
         {kDisk + 2, 0x9999},
         0,
         KX_STATUS_DEVICE_OFFLINE},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> request =
            Request(mirror, c.level, c.spans, c.members, 2000, c.disks, 0, c.protect);
        uint32_t status = 0;
        Query(request, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(KX_CreateTransformRaidArray(request.data()), c.status);
        EXPECT_EQ(mirror->Partner, nullptr);
        EXPECT_FALSE(AnySharedMark(mirror));
    }
    // A target smaller than its source.
    std::vector<uint8_t> smaller = Request(mirror, KX_LEVEL_MIRROR, 1, 2, 500, Ids(kDisk + 2, 2));
    EXPECT_EQ(KX_CreateTransformRaidArray(smaller.data()), KX_STATUS_INVALID_PARAMETER);
    // The present shape itself: no change, and no sharing mark left on the source.
    std::vector<uint8_t> same = Request(mirror, KX_LEVEL_MIRROR, 1, 2, 1000, Ids(kDisk, 2));
    EXPECT_EQ(KX_CreateTransformRaidArray(same.data()), KX_STATUS_NO_CHANGE);
    EXPECT_EQ(mirror->Partner, nullptr);
    EXPECT_FALSE(AnySharedMark(mirror));
    // A legacy source that shares its disk with the target.
    KX_CORE_LOGICAL_DEVICE* legacy = MakeSource(KX_LEVEL_LEGACY, 1, 1, 1000, {kDisk + 5});
    ASSERT_NE(legacy, nullptr);
    std::vector<uint8_t> fromLegacy =
        Request(legacy, KX_LEVEL_MIRROR, 1, 2, 1000, {kDisk + 5, kDisk + 4});
    EXPECT_EQ(KX_CreateTransformRaidArray(fromLegacy.data()), KX_STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(AnySharedMark(legacy));
}

// A mirror moved onto two other disks: the target is the source's partner with its id, the
// requested geometry, extents in free space with the 10 MiB lead, and the transform words of
// a move without sharing.
TEST_F(Migrate, AMoveOntoNewDisksBuildsThePartner)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeSource(KX_LEVEL_MIRROR, 1, 2, 1000, Ids(kDisk, 2));
    ASSERT_NE(mirror, nullptr);
    std::vector<uint8_t> request = Request(mirror, KX_LEVEL_PARITY, 1, 3, 2000, Ids(kDisk + 2, 3));
    ASSERT_EQ(KX_CreateTransformRaidArray(request.data()), KX_STATUS_SUCCESS);
    const KX_CORE_LOGICAL_DEVICE* target = mirror->Partner;
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(uint64_t{target->Id.DeviceID}, uint64_t{mirror->Id.DeviceID});
    EXPECT_EQ(target->Id.DeviceHandle.Internal, mirror->Id.DeviceHandle.Internal);
    EXPECT_EQ(target->base_type, KX_LEVEL_PARITY);
    EXPECT_EQ(target->first_count, 1u);
    EXPECT_EQ(target->second_count, 3u);
    EXPECT_EQ(target->Capacity, 2000 * MiB512) << "two data members of 1000 MiB";
    for (uint32_t c = 0; c < 3; ++c) {
        const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(target, 0, c);
        EXPECT_EQ(uint64_t{e->Disk.DeviceID}, kDisk + 2 + c);
        EXPECT_EQ(e->ExtentStart, kFirstData512) << "a fresh disk's first free sector";
        EXPECT_EQ(e->DataStart, e->ExtentStart + kReserve512);
        EXPECT_EQ(e->DataSectors, 1000 * MiB512);
    }
    // No kind, forward, c1 0x40, c2 0x200, nothing shared, the 10 MiB layout.
    EXPECT_EQ(target->TransformFlags, 0x21241u);
    EXPECT_EQ(mirror->TransformFlags, 0x21241u) << "the source keeps its own 10 MiB layout";
    EXPECT_EQ(mirror->TaskKind, KX_TASK_TRANSFORM);
    EXPECT_EQ(mirror->SavedTaskKind, KX_TASK_TRANSFORM);
    EXPECT_EQ(target->SavedTaskKind, KX_TASK_TRANSFORM);
    EXPECT_EQ(mirror->Priority, 30u);
    EXPECT_EQ(target->UpdateMarks, KX_UPDATE_MARK_SELECTED);
    EXPECT_EQ(mirror->ProtectFirstSector, 0u);
    bool posted = false;
    for (auto& e : fx.events) {
        posted = posted || e.code == 1140;
    }
    EXPECT_TRUE(posted);
    // The space the target took is taken: an array that needs it cannot have it.
    EXPECT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 3000, Ids(kDisk + 2, 2)}), KX_STATUS_NO_SPACE);
    // Committed, the pair comes back at the next start as it was built.
    const uint64_t id = mirror->Id.DeviceID;
    const uint32_t handle = mirror->Id.DeviceHandle.Internal;
    ASSERT_EQ(Run(KX_UpdateConfig), KX_STATUS_SUCCESS);
    PowerOff();
    Boot();
    const KX_CORE_LOGICAL_DEVICE* again = KX_LogicalDevices[handle];
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(uint64_t{again->Id.DeviceID}, id);
    EXPECT_EQ(again->base_type, KX_LEVEL_MIRROR) << "the source until the task has moved it";
    ASSERT_NE(again->Partner, nullptr) << "the target is read back as its partner";
    const KX_CORE_LOGICAL_DEVICE* back = again->Partner;
    EXPECT_EQ(back->base_type, KX_LEVEL_PARITY);
    EXPECT_EQ(back->second_count, 3u);
    EXPECT_EQ(back->Capacity, 2000 * MiB512);
    for (uint32_t c = 0; c < 3; ++c) {
        const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(back, 0, c);
        EXPECT_EQ(uint64_t{e->Disk.DeviceID}, kDisk + 2 + c);
        EXPECT_EQ(e->DataStart, kFirstData512 + kReserve512);
        EXPECT_EQ(e->DataSectors, 1000 * MiB512);
    }
    EXPECT_EQ(back->TransformFlags, 0x21241u);
}

// Expanding a volume by one disk keeps the existing member's extent and data where they are.
TEST_F(Migrate, AVolumeGrownByADiskKeepsItsMember)
{
    KX_CORE_LOGICAL_DEVICE* volume = MakeSource(KX_LEVEL_VOLUME, 1, 1, 1000, {kDisk});
    ASSERT_NE(volume, nullptr);
    const KX_CORE_LOGICAL_ELEMENT before = *KX_Element(volume, 0, 0);
    std::vector<uint8_t> request = Request(volume, KX_LEVEL_VOLUME, 2, 1, 3000, {kDisk, kDisk + 1});
    ASSERT_EQ(KX_CreateTransformRaidArray(request.data()), KX_STATUS_SUCCESS);
    const KX_CORE_LOGICAL_DEVICE* target = volume->Partner;
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->Capacity, 3000 * MiB512);
    const KX_CORE_LOGICAL_ELEMENT* kept = KX_Element(target, 0, 0);
    EXPECT_EQ(uint64_t{kept->Disk.DeviceID}, kDisk);
    EXPECT_EQ(kept->ExtentStart, before.ExtentStart);
    EXPECT_EQ(kept->DataStart, before.DataStart);
    EXPECT_NE(kept->Flags & KX_ELEMENT_MARK_SHARED, 0u);
    uint64_t total = 0;
    for (uint32_t s = 0; s < target->first_count; ++s) {
        total += KX_Element(target, s, 0)->DataSectors;
    }
    EXPECT_GE(total, target->Capacity) << "the members hold the whole size";
}

} // namespace
} // namespace admin
