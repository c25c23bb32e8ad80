// Write command 7 through the management channel: each sub-code reaches its operation on a
// worker under the configuration write lock and commits; refusals leave no lock, no scan pause
// and no change behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "admin_fixture.h"
#include "io_doubles.h"
#include "kx_cache_tag.h"
#include "kx_config_admin.h"
#include "kx_config_format.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_services.h"
#include "mgmt_harness.h"
#include "service_doubles.h"

namespace admin {
namespace {

using kxtest::MgmtResult;

class Manage : public AdminTest {
  protected:
    void SetUp() override
    {
        AdminTest::SetUp();
        Members(4);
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
        Settle();
        // Nothing is left holding the lock or pausing the scan, whatever the outcome.
        EXPECT_EQ(pConfigWriteLockQueueHead, nullptr) << std::hex << subCode;
        if (KX_LogicalDevices[handle] != nullptr) {
            EXPECT_EQ(KX_LogicalDevices[handle]->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u)
                << std::hex << subCode;
        }
        return r;
    }
    // A task a command started runs on by itself: it comes to rest, and a finished task leaves
    // its partner's record at the handle.
    void Settle()
    {
        for (uint32_t round = 0; round < 100 && fx.PendingTimers() != 0; ++round) {
            fx.AdvanceMs(1000);
            fx.Drain();
        }
        if (handle != 0 && KX_LogicalDevices[handle] != nullptr) {
            mirror = KX_LogicalDevices[handle];
        }
    }
    std::vector<uint32_t> StartedTasks() const
    {
        std::vector<uint32_t> handles;
        for (const kxtest::TaskStart& start : kxtest::TaskStarts(fx, eventMark)) {
            handles.push_back(start.handle);
        }
        return handles;
    }
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    uint32_t handle = 0;
    // Task starts are counted from this event on.
    size_t eventMark = 0;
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
    EXPECT_EQ(uint64_t(mirror->Spares[0].DeviceID), 0xD02u);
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
    eventMark = fx.events.size();
    EXPECT_EQ(Send(KX_MANAGE_ADD_SPARES, {0xD03}).status, KX_STATUS_SUCCESS);
    ASSERT_EQ(StartedTasks(), std::vector<uint32_t>{handle});
    EXPECT_EQ(kxtest::TaskStarts(fx, eventMark)[0].taskKind, KX_TASK_RESTORE);
}

// Task starts are admitted first; the sender's HostFlags does not change who holds the lock.
TEST_F(Manage, TaskStartsAreAdmittedAndLeaveTheLockFree)
{
    // Under the sender's lock the start waits for the task's end; without it the command is
    // answered while the task runs.
    for (uint32_t hostFlags : {0u, 1u}) {
        eventMark = fx.events.size();
        const MgmtResult r = Send(KX_MANAGE_START_CHECK, {}, 0, nullptr, hostFlags);
        EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
        EXPECT_EQ(StartedTasks(), std::vector<uint32_t>{handle});
        size_t ends = 0;
        for (size_t i = eventMark; i < r.eventsAtCompletion; ++i) {
            ends += fx.events[i].code == KX_EVENT_TASK_CHANGED ? 1 : 0;
        }
        EXPECT_EQ(ends, hostFlags) << "answered " << (hostFlags ? "after" : "before") << " the end";
    }
    mirror->Activity = KX_TASK_STATUS_RUNNING;
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK).status, KX_STATUS_BUSY);
    mirror->Activity = 0;
    KX_Element(mirror, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    KX_ValidateLogicalDevice(mirror, 0, 0, 0);
    eventMark = fx.events.size();
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK).status, KX_STATUS_DEGRADED);
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK_BITMAP).status, KX_STATUS_DEGRADED);
    EXPECT_TRUE(StartedTasks().empty());
    // The stop form runs the task stop on a child without the lock: a Check that does not
    // run is ended.
    mirror->TaskKind = KX_TASK_CHECK;
    EXPECT_EQ(Send(KX_MANAGE_START_CHECK, {}, 0x10000000).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(mirror->TaskKind, KX_TASK_NOT_ACTIVE) << "the stop ended the Check";
}

// The sender's HostFlags decides whether a machine's task start shares the command's lock; for
// creation with its initial task and for a manage task start, neither setting leaves the lock
// held or deadlocks the command on its own lock.
TEST_F(Manage, HostFlagsNeverLeaveTheConfigurationLockHeld)
{
    for (uint32_t hostFlags : {0u, 1u, 0xFFFFFFFFu}) {
        eventMark = fx.events.size();
        CreateSpec spec{KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD02, 2)};
        spec.flags = 0; // with its initial task
        std::vector<uint8_t> bytes = CreatePacket(spec);
        std::memcpy(bytes.data() + 16, &hostFlags, sizeof(hostFlags));
        std::memcpy(bytes.data() + 8, &KX_ConfigGeneration, sizeof(KX_ConfigGeneration));
        bytes.resize((bytes.size() + 511) / 512 * 512);
        MgmtResult r = kxtest::MgmtRun(fx, KX_IOC_FLAG_WRITE, 0,
                                       static_cast<uint32_t>(bytes.size() / 512), bytes);
        EXPECT_EQ(r.completions, 1u);
        Settle();
        EXPECT_EQ(r.status, KX_STATUS_SUCCESS) << hostFlags;
        EXPECT_EQ(pConfigWriteLockQueueHead, nullptr) << hostFlags;
        EXPECT_EQ(kxtest::TaskStarts(fx, eventMark).size(), 1u);
        // The next configuration change still gets the lock.
        EXPECT_EQ(Send(KX_MANAGE_SET_PRIORITY, {}, 10, nullptr, hostFlags).status,
                  KX_STATUS_SUCCESS);
        for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
            if (KX_LogicalDevices[h] != nullptr && h != handle) {
                std::vector<uint8_t> command = DeletePacket({KX_LogicalDevices[h]});
                EXPECT_EQ(RunCommand(KX_DeleteDevice, command), KX_STATUS_SUCCESS);
            }
        }
    }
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
    Settle();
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

namespace admin {
namespace {

// The miniport's flush requests: one at a time per array, in arrival order, never holding back
// another array's; a request queued behind one whose array is deleted ends once, with 25.
class FlushRequests : public Manage {
  protected:
    void SetUp() override
    {
        Manage::SetUp();
        ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 1000, Ids(0xD02, 2)}, &other), KX_STATUS_SUCCESS);
        ASSERT_NE(other, nullptr);
        // The flushes take the configuration write lock: a holder keeps them waiting.
        holder = fx.GetIoc();
        holder->Callback = [](KX_IOC*) {};
        KX_GetConfigWriteLock(holder, 1);
        fx.Drain();
        ASSERT_EQ(pConfigWriteLockQueueHead, holder);
    }
    KX_IOC* Flush(uint32_t device)
    {
        KX_IOC* request = fx.GetIoc();
        request->Device = static_cast<uint16_t>(device);
        request->Route = 0;
        request->Flags = KX_IOC_FLAG_RAW;
        request->SectorCount = 0;
        request->Status = 0;
        request->Callback = [](KX_IOC* ioc) { gDone.push_back({ioc, ioc->Status}); };
        KX_PerformIo(request);
        fx.Drain();
        return request;
    }
    void Release()
    {
        KX_ReleaseConfigWriteLock(holder, __LINE__);
        fx.Drain();
        fx.RunAllTimers();
        fx.Drain();
        KX_FreeIoc(holder);
    }
    struct Done {
        KX_IOC* request;
        uint32_t status;
    };
    static inline std::vector<Done> gDone;
    KX_CORE_LOGICAL_DEVICE* other = nullptr;
    KX_IOC* holder = nullptr;
};

TEST_F(FlushRequests, OneAtATimePerArrayInArrivalOrder)
{
    gDone.clear();
    const uint32_t b = other->Id.DeviceHandle.Internal;
    KX_IOC* a1 = Flush(handle);
    KX_IOC* a2 = Flush(handle);
    KX_IOC* a3 = Flush(handle);
    KX_IOC* b1 = Flush(b);
    EXPECT_TRUE(gDone.empty());
    EXPECT_EQ(mirror->RawCommandQueue.pHead, a1);
    EXPECT_EQ(mirror->RawCommandQueue.pTail, a3);
    Release();
    ASSERT_EQ(gDone.size(), 4u);
    EXPECT_EQ(gDone[0].request, a1);
    EXPECT_EQ(gDone[1].request, b1) << "the other array is not held back by the first's queue";
    EXPECT_EQ(gDone[2].request, a2);
    EXPECT_EQ(gDone[3].request, a3);
    for (const Done& d : gDone) {
        EXPECT_EQ(d.status, KX_STATUS_SUCCESS);
        EXPECT_EQ(d.request->pFlushNext, nullptr);
        KX_FreeIoc(d.request);
    }
    EXPECT_EQ(mirror->RawCommandQueue.pHead, nullptr);
    EXPECT_EQ(other->RawCommandQueue.pHead, nullptr);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

TEST_F(FlushRequests, AnArrayDeletedUnderItsQueueEndsEachRequestOnce)
{
    gDone.clear();
    KX_IOC* a1 = Flush(handle);
    KX_IOC* a2 = Flush(handle);
    KX_IOC* a3 = Flush(handle);
    // The deletion waits for the lock behind the head's flush, then removes the array while
    // the second request is head and the third waits: the third is ended by the deletion, the
    // head by its own flush.
    std::vector<uint8_t> command = DeletePacket({mirror});
    KX_IOC* deleter = fx.GetIoc();
    deleter->Chunk.EntryCount = 1;
    deleter->Chunk.Entry[0].Address = reinterpret_cast<uint64_t>(command.data());
    deleter->Chunk.Entry[0].Length = static_cast<uint32_t>(command.size());
    deleter->Callback = [](KX_IOC* ioc) { gDone.push_back({ioc, ioc->Status}); };
    KX_DeleteDevice(deleter);
    fx.Drain();
    Release();
    EXPECT_EQ(KX_LogicalDevices[handle], nullptr);
    std::map<KX_IOC*, std::vector<uint32_t>> ends;
    for (const Done& d : gDone) {
        ends[d.request].push_back(d.status);
    }
    EXPECT_EQ(ends[a1], std::vector<uint32_t>{KX_STATUS_SUCCESS});
    EXPECT_EQ(ends[deleter], std::vector<uint32_t>{KX_STATUS_SUCCESS});
    ASSERT_EQ(ends[a2].size(), 1u) << "ended exactly once";
    EXPECT_EQ(ends[a2][0], KX_STATUS_NO_DEVICE);
    EXPECT_EQ(ends[a3], std::vector<uint32_t>{KX_STATUS_IO_ERROR});
    for (KX_IOC* ioc : {a1, a2, a3, deleter}) {
        KX_FreeIoc(ioc);
    }
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

} // namespace
} // namespace admin

namespace admin {
namespace {

// Write command 40: two arrays exchange numbers; everything keyed by the old numbers is
// flushed or refuses the swap.
class Swap : public Manage {
  protected:
    void SetUp() override
    {
        Manage::SetUp();
        ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 1000, Ids(0xD02, 2)}, &other), KX_STATUS_SUCCESS);
        ASSERT_NE(other, nullptr);
        b = other->Id.DeviceHandle.Internal;
    }
    MgmtResult SendSwap(KX_MGMT_DEVICE_ID first, KX_MGMT_DEVICE_ID second)
    {
        kxtest::Packet p(static_cast<int32_t>(KX_CMD_SWAP_DEVICE_NUMBERS), KX_ConfigGeneration);
        p.Put(32, first).Put(48, second);
        MgmtResult r = kxtest::MgmtWrite(fx, p);
        EXPECT_EQ(r.completions, 1u);
        Settle();
        EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
        return r;
    }
    static KX_MGMT_DEVICE_ID Wire(const KX_CORE_LOGICAL_DEVICE* device)
    {
        KX_MGMT_DEVICE_ID id{};
        id.DeviceID = device->Id.DeviceID;
        id.DeviceHandle = device->Id.DeviceHandle;
        return id;
    }
    KX_CORE_LOGICAL_DEVICE* other = nullptr;
    uint32_t b = 0;
};

TEST_F(Swap, BadIdsAreRefusedAndTwoArraysExchangeTheirNumbers)
{
    KX_MGMT_DEVICE_ID stranger = Wire(mirror);
    stranger.DeviceID ^= 1;
    KX_MGMT_DEVICE_ID zero{};
    const uint64_t generation = KX_ConfigGeneration;
    for (auto [first, second] : {std::pair{Wire(mirror), Wire(mirror)},
                                 std::pair{zero, Wire(other)}, std::pair{Wire(mirror), stranger}}) {
        EXPECT_EQ(SendSwap(first, second).status, KX_STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(KX_ConfigGeneration, generation);
    const uint64_t a = mirror->Id.DeviceID;
    const uint64_t bId = other->Id.DeviceID;
    // A request held on the first array during the swap ends with 25, never reaching the other.
    static uint32_t heldEnds = 0;
    static uint32_t heldStatus = 0;
    KX_IOC* held = fx.GetIoc();
    held->Device = static_cast<uint16_t>(handle);
    held->Callback = [](KX_IOC* ioc) {
        heldEnds += 1;
        heldStatus = ioc->Status;
    };
    mirror->HoldQueue = {held, held};
    EXPECT_EQ(SendSwap(Wire(mirror), Wire(other)).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(heldEnds, 1u);
    EXPECT_EQ(heldStatus, KX_STATUS_IO_ERROR);
    KX_FreeIoc(held);
    ASSERT_NE(KX_LogicalDevices[handle], nullptr);
    ASSERT_NE(KX_LogicalDevices[b], nullptr);
    const uint64_t idAtHandle = KX_LogicalDevices[handle]->Id.DeviceID;
    const uint64_t idAtB = KX_LogicalDevices[b]->Id.DeviceID;
    const uint32_t handleAtHandle = KX_LogicalDevices[handle]->Id.DeviceHandle.Internal;
    const uint32_t handleAtB = KX_LogicalDevices[b]->Id.DeviceHandle.Internal;
    EXPECT_EQ(idAtHandle, bId);
    EXPECT_EQ(idAtB, a);
    EXPECT_EQ(handleAtHandle, handle);
    EXPECT_EQ(handleAtB, b);
    EXPECT_EQ(KX_ConfigGeneration, generation + 1);
    // The disks say so too.
    PowerOff();
    Boot();
    ASSERT_NE(KX_LogicalDevices[handle], nullptr);
    ASSERT_NE(KX_LogicalDevices[b], nullptr);
    EXPECT_EQ(uint64_t(KX_LogicalDevices[handle]->Id.DeviceID), bId);
    EXPECT_EQ(uint64_t(KX_LogicalDevices[b]->Id.DeviceID), a);
}

// One of the two arrays vanishes while their task stops run with the lock released (another
// command deleted it): the swap answers 29, exchanges nothing and commits nothing.
TEST_F(Swap, AnArrayThatVanishesDuringTheStopsRefusesTheSwap)
{
    const uint64_t a = mirror->Id.DeviceID;
    const uint64_t generation = KX_ConfigGeneration;
    // A scan step runs on both arrays: their task stops wait for its end.
    mirror->Activity = KX_TASK_STATUS_SCANNING;
    other->Activity = KX_TASK_STATUS_SCANNING;
    kxtest::Packet p(static_cast<int32_t>(KX_CMD_SWAP_DEVICE_NUMBERS), KX_ConfigGeneration);
    p.Put(32, Wire(mirror)).Put(48, Wire(other));
    static uint32_t ends = 0;
    static uint32_t status = 0;
    ends = 0;
    kxtest::HostData host(static_cast<uint32_t>(p.bytes.size()), 4096);
    std::memcpy(host.data(), p.bytes.data(), p.bytes.size());
    KX_IOC* request = fx.GetIoc();
    host.AttachTo(request);
    request->Device = KX_CONFIG_UNIT_HANDLE;
    request->Route = 0;
    request->Flags = KX_IOC_FLAG_WRITE;
    request->Lba = 0;
    request->SectorCount = p.Sectors();
    request->State = KX_CONFIG_STATE_START;
    request->Callback = [](KX_IOC* ioc) {
        ends += 1;
        status = ioc->Status;
    };
    KX_CoreConfigIo(request);
    fx.Drain();
    ASSERT_EQ(ends, 0u);
    std::vector<KX_IOC*> held;
    for (KX_CORE_LOGICAL_DEVICE* d : {mirror, other}) {
        for (KX_IOC* w = d->ShutdownIoc; w != nullptr; w = w->pWaitNext) {
            held.push_back(w);
        }
        d->ShutdownIoc = nullptr;
        d->Activity = 0;
    }
    ASSERT_FALSE(held.empty()) << "the stops are under way";
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr) << "released while the stops run";
    ASSERT_EQ(KX_DeleteLogicalDevice(b), KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_LogicalDevices[b], nullptr);
    for (KX_IOC* stop : held) {
        stop->pWaitNext = nullptr;
        KX_ScheduleCallback(stop);
    }
    fx.Drain();
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(status, KX_STATUS_NO_DEVICE);
    KX_FreeIoc(request);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    ASSERT_NE(KX_LogicalDevices[handle], nullptr);
    EXPECT_EQ(uint64_t(KX_LogicalDevices[handle]->Id.DeviceID), a) << "nothing exchanged";
    EXPECT_EQ(KX_ConfigGeneration, generation) << "nothing committed";
    mirror = KX_LogicalDevices[handle];
    other = nullptr;
}

// Write command 17: the listed array, named twice, is released once: written to its own
// disks under an owner serial that is neither this host's nor any array's id, then gone from
// the running configuration; the other array and its disks stay this host's.
TEST_F(Swap, AReleasedArrayLeavesUnderAForeignSerial)
{
    auto release = [&](std::vector<KX_MGMT_DEVICE_ID> ids, uint32_t count = UINT32_MAX) {
        kxtest::Packet p(static_cast<int32_t>(KX_CMD_RELEASE_DEVICES), KX_ConfigGeneration);
        p.Put<uint32_t>(32, count != UINT32_MAX ? count : static_cast<uint32_t>(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) {
            p.Put(static_cast<uint32_t>(36 + 16 * i), ids[i]);
        }
        MgmtResult r = kxtest::MgmtWrite(fx, p);
        EXPECT_EQ(r.completions, 1u);
        EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
        return r.status;
    };
    KX_MGMT_DEVICE_ID stranger = Wire(other);
    stranger.DeviceID ^= 1;
    const uint64_t generation = KX_ConfigGeneration;
    EXPECT_EQ(release({}), KX_STATUS_SUCCESS) << "an empty list releases nothing";
    EXPECT_EQ(release({stranger}), KX_STATUS_NO_DEVICE) << "a list naming no array";
    EXPECT_EQ(release({Wire(other)}, 1000), KX_STATUS_INVALID_PARAMETER) << "ids not sent";
    EXPECT_EQ(KX_ConfigGeneration, generation);
    const uint64_t otherId = other->Id.DeviceID;
    EXPECT_EQ(release({Wire(other), Wire(other)}), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_LogicalDevices[b], nullptr);
    ASSERT_NE(KX_LogicalDevices[handle], nullptr);
    EXPECT_EQ(ById(0xD02), nullptr) << "its disks went with it";
    EXPECT_NE(ById(0xD00), nullptr);
    EXPECT_EQ(kxtest::doubles.calls.empty(), false);
    // Its disks' commits name the owner serial it left under; the mirror's still this host's.
    auto owner = [&](uint16_t device) {
        KX_CONFIG_COMMIT commit;
        std::memcpy(&commit, Disk(device).bytes.data() + KX_COMMIT_LBA_512 * 512, sizeof(commit));
        return uint64_t{commit.LastOnlineSerialNumber};
    };
    const uint64_t serial = owner(12);
    EXPECT_EQ(owner(13), serial);
    EXPECT_NE(serial, 0u);
    EXPECT_NE(serial, fx.services.HostSerialNumber);
    EXPECT_NE(serial, otherId);
    EXPECT_EQ(KX_FindLogicalDeviceById(serial), 0u);
    EXPECT_EQ(owner(10), fx.services.HostSerialNumber);
    other = nullptr;
}

// Write command 34: each listed array once, its task engine step run on a child; refusals
// and arrays with nothing to pause or resume answer with a status.
TEST_F(Swap, TaskControlReachesEachListedArrayOnce)
{
    auto control = [&](uint32_t subCode, std::vector<KX_MGMT_DEVICE_ID> ids,
                       uint32_t count = UINT32_MAX) {
        kxtest::Packet p(static_cast<int32_t>(KX_CMD_CONTROL_TASKS), KX_ConfigGeneration);
        p.Put<uint32_t>(32, subCode);
        p.Put<uint32_t>(40, count != UINT32_MAX ? count : static_cast<uint32_t>(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) {
            p.Put(static_cast<uint32_t>(44 + 16 * i), ids[i]);
        }
        MgmtResult r = kxtest::MgmtWrite(fx, p);
        EXPECT_EQ(r.completions, 1u);
        Settle();
        EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
        return r.status;
    };
    KX_MGMT_DEVICE_ID stranger = Wire(mirror);
    stranger.DeviceID ^= 1;
    const uint64_t generation = KX_ConfigGeneration;
    EXPECT_EQ(control(KX_TASKS_STOP, {}), KX_STATUS_SUCCESS);
    EXPECT_EQ(control(0x6003, {Wire(mirror)}), KX_STATUS_INVALID_SUBCODE);
    EXPECT_EQ(control(KX_TASKS_STOP, {Wire(mirror)}, 40), KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(control(KX_TASKS_STOP, {stranger}), KX_STATUS_NO_DEVICE);
    EXPECT_EQ(KX_ConfigGeneration, generation) << "nothing committed";
    // Each listed array's Check (not running) is ended once: one removal event each.
    mirror->TaskKind = KX_TASK_CHECK;
    other->TaskKind = KX_TASK_CHECK;
    const auto removals = [&] {
        return std::count_if(fx.events.begin(), fx.events.end(),
                             [](const auto& e) { return e.code == 1103; });
    };
    const auto before = removals();
    EXPECT_EQ(control(KX_TASKS_STOP, {Wire(mirror), Wire(mirror), stranger, Wire(other)}),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(removals(), before + 2) << "each array once";
    EXPECT_EQ(mirror->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(other->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(KX_ConfigGeneration, generation + 1);
    // The resume reaches the restart of the array's task, which finds no task to resume.
    EXPECT_EQ(control(KX_TASKS_RESUME, {Wire(other)}), KX_STATUS_DEVICE_MISSING);
    other->Activity = KX_TASK_STATUS_RUNNING;
    EXPECT_EQ(control(KX_TASKS_RESUME, {Wire(other)}), KX_STATUS_ERROR) << "it runs already";
    other->Activity = 0;
    EXPECT_EQ(control(KX_TASKS_PAUSE, {Wire(mirror)}), KX_STATUS_ERROR) << "nothing to pause";
    EXPECT_EQ(mirror->TaskControl & KX_TASK_CONTROL_PAUSE, 0u);
}

// Mutated manage and swap packets that name the real arrays and disks: every one ends once
// with a status and leaves no lock held and nothing allocated (the fixture checks at the end).
TEST_F(Swap, MutatedManageAndSwapPacketsEndWithAStatus)
{
    std::mt19937 random(20261219);
    const KX_MGMT_DEVICE_ID arrays[] = {Wire(mirror), Wire(other)};
    for (uint32_t round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const bool swap = random() % 4 == 0;
        kxtest::Packet p(
            static_cast<int32_t>(swap ? KX_CMD_SWAP_DEVICE_NUMBERS : KX_CMD_MANAGE_DEVICE),
            KX_ConfigGeneration);
        KX_MGMT_DEVICE_ID first = arrays[random() % 2];
        KX_MGMT_DEVICE_ID second = arrays[random() % 2];
        if (random() % 4 == 0) {
            first.DeviceHandle.Internal = static_cast<uint16_t>(random());
        }
        if (random() % 4 == 0) {
            second.DeviceID ^= random() % 2;
        }
        if (swap) {
            p.Put(32, first).Put(48, second);
        } else {
            KX_MANAGE_DEVICE_PACKET packet{};
            packet.SubCode = random() % 8 == 0 ? static_cast<uint32_t>(random())
                                               : 0x7CA0 + static_cast<uint32_t>(random() % 15);
            packet.Device = first;
            const uint32_t counts[] = {0, 1, 2, 64, 0xFFFFFFFF, static_cast<uint32_t>(random())};
            packet.Count = counts[random() % std::size(counts)];
            const uint32_t values[] = {
                0, 1, 50, 100, 0x10000000, 0xC0000000, static_cast<uint32_t>(random())};
            packet.Value = values[random() % std::size(values)];
            p.Put(32, packet);
            for (uint32_t i = 0; i < 3; ++i) {
                p.Put(static_cast<uint32_t>(32 + sizeof(packet) + i * sizeof(KX_MGMT_DEVICE_ID)),
                      WireId(0xD00 + random() % 5));
            }
        }
        std::vector<uint8_t> sent = p.bytes;
        if (random() % 4 == 0) {
            sent.resize(random() % (sent.size() + 1));
        }
        MgmtResult r = kxtest::MgmtRun(fx, KX_IOC_FLAG_WRITE, 0,
                                       static_cast<uint32_t>((sent.size() + 511) / 512), sent);
        ASSERT_EQ(r.completions, 1u);
        EXPECT_NE(r.status, 0u);
        ASSERT_EQ(pConfigWriteLockQueueHead, nullptr);
        mirror = KX_LogicalDevices[handle];
        other = KX_LogicalDevices[b];
        ASSERT_NE(mirror, nullptr);
        ASSERT_NE(other, nullptr);
    }
}

} // namespace
} // namespace admin
