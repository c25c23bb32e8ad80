// Write command 7 through the management channel: each sub-code reaches its operation on a
// worker under the configuration write lock and commits; refusals leave no lock, no scan pause
// and no change behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "admin_fixture.h"
#include "io_doubles.h"
#include "kx_config_admin.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task_services.h"
#include "mgmt_harness.h"
#include "service_doubles.h"

namespace admin {
namespace {

using kxtest::MgmtResult;

std::vector<uint64_t> Ids(uint64_t first, uint32_t n)
{
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < n; ++i) {
        ids.push_back(first + i);
    }
    return ids;
}

class Manage : public AdminTest {
  protected:
    void SetUp() override
    {
        AdminTest::SetUp();
        for (uint16_t i = 0; i < 4; ++i) {
            Member(10 + i, 0xD00 + i);
        }
        Boot();
        ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 1000, Ids(0xD00, 2)}, &mirror), KX_STATUS_SUCCESS);
        ASSERT_NE(mirror, nullptr);
        handle = mirror->Id.DeviceHandle.Internal;
    }
    void TearDown() override
    {
        KX_MgmtChannelRelease();
        AdminTest::TearDown();
    }
    // Command 7 as the client sends it; count overrides the packet's disk count (a lying
    // sender), received cuts the packet.
    MgmtResult Send(uint32_t subCode, const std::vector<uint64_t>& disks = {}, uint32_t value = 0,
                    const char* label = nullptr, uint32_t hostFlags = 0,
                    uint32_t count = UINT32_MAX, uint64_t arrayId = 0)
    {
        KX_MANAGE_DEVICE_PACKET packet{};
        packet.SubCode = subCode;
        packet.Device.DeviceID = arrayId != 0 ? arrayId : mirror->Id.DeviceID;
        packet.Device.DeviceHandle = {static_cast<uint16_t>(arrayId != 0 ? 77 : handle), 0};
        packet.Count = count != UINT32_MAX ? count : static_cast<uint32_t>(disks.size());
        packet.Value = value;
        if (label != nullptr) {
            std::memcpy(packet.Label, label, std::min(std::strlen(label), sizeof(packet.Label)));
        }
        kxtest::Packet p(static_cast<int32_t>(KX_CMD_MANAGE_DEVICE), KX_ConfigGeneration);
        std::memcpy(p.bytes.data() + 16, &hostFlags, sizeof(hostFlags));
        p.Put(32, packet);
        for (size_t i = 0; i < disks.size(); ++i) {
            p.Put(static_cast<uint32_t>(32 + sizeof(packet) + i * sizeof(KX_MGMT_DEVICE_ID)),
                  WireId(disks[i]));
        }
        MgmtResult r = kxtest::MgmtWrite(fx, p);
        EXPECT_EQ(r.completions, 1u);
        // Nothing is left holding the lock or pausing the scan, whatever the outcome.
        EXPECT_EQ(pConfigWriteLockQueueHead, nullptr) << std::hex << subCode;
        if (KX_LogicalDevices[handle] != nullptr) {
            EXPECT_EQ(KX_LogicalDevices[handle]->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u)
                << std::hex << subCode;
        }
        return r;
    }
    std::vector<uint32_t> StartedTasks() const
    {
        std::vector<uint32_t> handles;
        for (const auto& start : kxtest::adminDoubles.taskStarts) {
            handles.push_back(start.handle);
        }
        return handles;
    }
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    uint32_t handle = 0;
};

// Priority and label are changed in place and committed; priorities outside 1..99 change
// nothing.
TEST_F(Manage, PriorityAndLabelAreSetInPlaceAndCommitted)
{
    struct Case {
        uint32_t value;
        uint32_t status;
    } cases[] = {{0, KX_STATUS_INVALID_PARAMETER},
                 {100, KX_STATUS_INVALID_PARAMETER},
                 {1, KX_STATUS_SUCCESS},
                 {99, KX_STATUS_SUCCESS},
                 {0xFFFFFFFF, KX_STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        const uint32_t before = mirror->Priority;
        const uint64_t generation = KX_ConfigGeneration;
        EXPECT_EQ(Send(KX_MANAGE_SET_PRIORITY, {}, c.value).status, c.status) << c.value;
        EXPECT_EQ(mirror->Priority, c.status == KX_STATUS_SUCCESS ? c.value : before);
        EXPECT_EQ(KX_ConfigGeneration, generation + (c.status == KX_STATUS_SUCCESS ? 1 : 0))
            << "committed only when changed";
    }
    EXPECT_EQ(Send(KX_MANAGE_SET_LABEL, {}, 0, "nightly backups").status, KX_STATUS_SUCCESS);
    EXPECT_STREQ(mirror->Label, "nightly backups");
    // What was committed is what the next start-up finds.
    PowerOff();
    Boot();
    mirror = KX_LogicalDevices[handle];
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(mirror->Priority, 99u);
    EXPECT_STREQ(mirror->Label, "nightly backups");
}

// Every refusal is a status: a device that is not there (by handle or by id), a sub-code the
// driver does not know, a count naming more disks than arrived.
TEST_F(Manage, RefusalsAnswerWithAStatusAndChangeNothing)
{
    const uint64_t generation = KX_ConfigGeneration;
    EXPECT_EQ(Send(KX_MANAGE_SET_LABEL, {}, 0, "x", 0, UINT32_MAX, 0xBAD).status,
              KX_STATUS_NO_DEVICE);
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK, {}, 0, nullptr, 0, UINT32_MAX, 0xBAD).status,
              KX_STATUS_NO_DEVICE);
    EXPECT_EQ(Send(0x7CAE).status, KX_STATUS_INVALID_SUBCODE);
    EXPECT_EQ(Send(0x1234).status, KX_STATUS_INVALID_SUBCODE);
    EXPECT_EQ(Send(KX_MANAGE_ADD_SPARES, {0xD02}, 0, nullptr, 0, 64).status,
              KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(KX_MANAGE_ADD_SPARES, {0xD02}, 0, nullptr, 0, 0x10000000).status,
              KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mirror->SpareCount, 0u);
    EXPECT_STRNE(mirror->Label, "x");
    EXPECT_EQ(KX_ConfigGeneration, generation);
    // A packet cut before the manage parameters end.
    kxtest::Packet p(static_cast<int32_t>(KX_CMD_MANAGE_DEVICE), KX_ConfigGeneration);
    p.Put<uint32_t>(32, KX_MANAGE_SET_LABEL);
    p.bytes.resize(64);
    EXPECT_EQ(kxtest::MgmtWrite(fx, p).status, KX_STATUS_INVALID_PARAMETER);
}

// Dedicated spares: a healthy mirror only commits; a degraded one starts a Restore onto the
// spare. Global spares are marked and the rebuild check runs behind them.
TEST_F(Manage, SparesAreAddedRemovedAndMadeGlobal)
{
    EXPECT_EQ(Send(KX_MANAGE_ADD_SPARES, {0xD02}).status, KX_STATUS_SUCCESS);
    ASSERT_EQ(mirror->SpareCount, 1u);
    EXPECT_EQ(mirror->Spares[0].DeviceID, 0xD02u);
    EXPECT_TRUE(StartedTasks().empty()) << "a healthy array starts nothing";
    EXPECT_EQ(Send(KX_MANAGE_ADD_SPARES, {0xD00}).status, KX_STATUS_ERROR) << "a member";
    EXPECT_EQ(Send(KX_MANAGE_REMOVE_SPARES, {0xD02}).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(mirror->SpareCount, 0u);
    // The spare survives a power cycle once added; removal too.
    EXPECT_EQ(Send(KX_MANAGE_ADD_SPARES, {0xD02}).status, KX_STATUS_SUCCESS);
    PowerOff();
    Boot();
    mirror = KX_LogicalDevices[handle];
    ASSERT_NE(mirror, nullptr);
    ASSERT_EQ(mirror->SpareCount, 1u);
    EXPECT_EQ(Send(KX_MANAGE_REMOVE_ALL_SPARES).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(mirror->SpareCount, 0u);
    // Global spares need no array.
    EXPECT_EQ(Send(KX_MANAGE_ASSIGN_GLOBAL_SPARE, {0xD02}, 0, nullptr, 0, UINT32_MAX, 0xBAD).status,
              KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_GlobalSpareCount, 1u);
    EXPECT_EQ(Send(KX_MANAGE_UNASSIGN_GLOBAL_SPARE, {0xD02}).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_GlobalSpareCount, 0u);
    // Degraded: the spare gets a Restore.
    KX_Element(mirror, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    KX_ValidateLogicalDevice(mirror, 0, 0, 0);
    ASSERT_TRUE(KX_IsLogicalDeviceDegraded(mirror));
    kxtest::adminDoubles.taskStarts.clear();
    EXPECT_EQ(Send(KX_MANAGE_ADD_SPARES, {0xD03}).status, KX_STATUS_SUCCESS);
    ASSERT_EQ(StartedTasks(), std::vector<uint32_t>{handle});
    EXPECT_EQ(kxtest::adminDoubles.taskStarts[0].reason, KX_TASK_REASON_MANAGE);
}

// Task starts are admitted first; the sender's HostFlags does not change who holds the lock.
TEST_F(Manage, TaskStartsAreAdmittedAndLeaveTheLockFree)
{
    for (uint32_t hostFlags : {0u, 1u}) {
        kxtest::adminDoubles.taskStarts.clear();
        EXPECT_EQ(Send(KX_MANAGE_START_CHECK, {}, 0, nullptr, hostFlags).status, KX_STATUS_SUCCESS);
        EXPECT_EQ(StartedTasks(), std::vector<uint32_t>{handle});
    }
    mirror->Activity = KX_TASK_STATUS_RUNNING;
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK).status, KX_STATUS_BUSY);
    mirror->Activity = 0;
    KX_Element(mirror, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    KX_ValidateLogicalDevice(mirror, 0, 0, 0);
    kxtest::adminDoubles.taskStarts.clear();
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK).status, KX_STATUS_DEGRADED);
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK_BITMAP).status, KX_STATUS_DEGRADED);
    EXPECT_TRUE(StartedTasks().empty());
    // The stop form runs the task stop on a child without the lock.
    const uint32_t stops = kxtest::ioDoubles.stopTasks;
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK, {}, 0x10000000).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(kxtest::ioDoubles.stopTasks, stops + 1);
}

// A start waits while the array scan is inside a pass, with the scan paused, and goes on when
// the scan has left it.
TEST_F(Manage, AStartWaitsForTheArrayScan)
{
    mirror->Activity = KX_TASK_STATUS_SCANNING;
    kxtest::Packet p(static_cast<int32_t>(KX_CMD_MANAGE_DEVICE), KX_ConfigGeneration);
    KX_MANAGE_DEVICE_PACKET packet{};
    packet.SubCode = KX_MANAGE_START_CHECK;
    packet.Device.DeviceID = mirror->Id.DeviceID;
    packet.Device.DeviceHandle = {static_cast<uint16_t>(handle), 0};
    p.Put(32, packet);
    // The scan leaves its pass a second later: the command completes within the harness's
    // ten seconds of polling at 250 ms.
    fx.Schedule(1000, [&] {
        EXPECT_NE(mirror->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u) << "paused meanwhile";
        mirror->Activity = 0;
    });
    MgmtResult r = kxtest::MgmtWrite(fx, p);
    EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(mirror->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u);
    EXPECT_EQ(StartedTasks(), std::vector<uint32_t>{handle});
}

// The cache-policy event follows the value word; the preferred copy and options reach their
// operations.
TEST_F(Manage, CachePolicyPostsTheEventOfItsValue)
{
    struct Case {
        uint32_t value;
        uint16_t event;
    } cases[] = {{0xC0000000, 1067}, {0x40000000, 1035}, {0x80000000, 1034}, {0, 1036}};
    for (const Case& c : cases) {
        const uint32_t before = EventCount(c.event);
        EXPECT_EQ(Send(KX_MANAGE_SET_CACHE_POLICY, {}, c.value).status, KX_STATUS_SUCCESS);
        EXPECT_EQ(EventCount(c.event), before + 1) << std::hex << c.value;
        EXPECT_EQ(mirror->CachePolicy, c.value);
    }
    EXPECT_EQ(Send(KX_MANAGE_SET_PREFERRED_ELEMENT, {}, 2).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(mirror->PreferredElement, 2u);
    EXPECT_EQ(Send(KX_MANAGE_SET_PREFERRED_ELEMENT, {}, 3).status, KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(KX_MANAGE_SET_OPTIONS, {}, KX_OPTION_NO_SCAN).status, KX_STATUS_SUCCESS);
    EXPECT_NE(mirror->Options & KX_OPTION_NO_SCAN, 0u);
    EXPECT_EQ(Send(KX_MANAGE_REVALIDATE).status, KX_STATUS_SUCCESS);
}

} // namespace
} // namespace admin
