// The rescan command, and the commands that travel on to the controller layer: the packet
// that reaches the bus, the bus it reaches, and the controller's answer as the status; packets
// naming buses or controllers that do not exist are refused before anything is sent.
#include <gtest/gtest.h>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_devmodel_neighbours.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_mgmt_machines.h"
#include "kx_os_services.h"
#include "kx_status.h"
#include "mgmt_harness.h"

namespace kxtest {
namespace {

class Forward : public ::testing::Test {
  protected:
    CoreFixture fx{CoreFixtureOptions{.iocs = 16, .buffers = 16}};
    ControllerChannelScope controller{fx};

    void SetUp() override
    {
        KX_ConfigGeneration = 7;
        fx.services.ConfigWritesEnabled = 1;
        KX_InitDone = 1;
        KX_CoreRunning = 1;
    }
    void TearDown() override
    {
        KX_InitDone = 0;
        KX_CoreRunning = 0;
        KX_RescanInProgress = 0;
        KX_HW_RescanActive = 0;
        KX_ControllerRecordCount = 0;
        KX_MgmtChannelRelease();
        fx.ExpectQuiet();
    }
    uint32_t Events(uint16_t code)
    {
        uint32_t n = 0;
        for (auto& e : fx.events) {
            n += e.code == code ? 1 : 0;
        }
        return n;
    }
    int32_t RingStatus(uint64_t generation)
    {
        EXPECT_EQ(Register(fx, 9000, KX_CMD_GET_COMMAND_STATUS, {{4, generation}}),
                  KX_STATUS_SUCCESS);
        return ReplyField<int32_t>(MgmtRead(fx, 9000), 0);
    }
};

TEST_F(Forward, ARescanRunsWithAnyGenerationAndEndsWithTheRebuildCheck)
{
    MgmtResult r = MgmtWrite(fx, Packet(KX_CMD_RESCAN, 0x999));
    EXPECT_EQ(r.completions, 1u);
    EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(Events(KX_EVENT_RESCAN_REQUESTED), 1u);
    EXPECT_EQ(KX_RescanInProgress, 0u);
}

TEST_F(Forward, ARescanIsRefusedAfterAStopOrWhileARescanRuns)
{
    struct Case {
        const char* name;
        uint32_t* mark;
        uint32_t value;
    } cases[] = {
        {"core stopped", &KX_CoreRunning, 0},
        {"core rescan under way", &KX_RescanInProgress, 1},
        {"controller rescan under way", &KX_HW_RescanActive, 1},
    };
    uint64_t generation = 40;
    for (const Case& c : cases) {
        uint32_t saved = *c.mark;
        *c.mark = c.value;
        doubles.calls.clear();
        MgmtResult r = MgmtWrite(fx, Packet(KX_CMD_RESCAN, generation));
        *c.mark = saved;
        EXPECT_EQ(r.status, KX_STATUS_SHUTDOWN) << c.name;
        EXPECT_EQ(r.completions, 1u) << c.name;
        EXPECT_TRUE(doubles.calls.empty()) << c.name << ": nothing of the rescan ran";
        EXPECT_EQ(RingStatus(generation), static_cast<int32_t>(KX_STATUS_SHUTDOWN)) << c.name;
        generation += 1;
    }
    EXPECT_EQ(Events(KX_EVENT_RESCAN_REQUESTED), 3u) << "the request is recorded every time";
    // While an update is pending the rescan is not decoded at all.
    KX_ConfigUpdatePending = 1;
    EXPECT_EQ(MgmtWrite(fx, Packet(KX_CMD_RESCAN, 7)).status, KX_STATUS_UPDATE_PENDING);
    KX_ConfigUpdatePending = 0;
    EXPECT_EQ(Events(KX_EVENT_RESCAN_REQUESTED), 3u);
}

// Commands 9 and 29 name their bus in the packet; the packet reaches that bus with the bus's
// channel id in place of the sender's, and the controller's answer is the command's status.
TEST_F(Forward, DriveAndInjectionCommandsReachTheBusTheirRouteNames)
{
    struct Case {
        const char* name;
        uint32_t command;
        uint32_t subCode;
        uint32_t routeAt;
        uint16_t route;
        uint32_t status; // of the command
        bool sent;
    } cases[] = {
        {"inject, bus 1", KX_CMD_INJECT_ERROR, 0, 34, 1, KX_STATUS_SUCCESS, true},
        {"inject, route kind 0", KX_CMD_INJECT_ERROR, 0, 34, 0x10, KX_STATUS_INVALID_PARAMETER,
         false},
        {"inject, bus 5 absent", KX_CMD_INJECT_ERROR, 0, 34, 5, KX_STATUS_INVALID_PARAMETER, false},
        {"SMART data, bus 1", KX_CMD_MANAGE_PHYSICAL_DEVICE, 0x400D, 50, 0x19, KX_STATUS_SUCCESS,
         true},
        {"SMART data, bus 7 absent", KX_CMD_MANAGE_PHYSICAL_DEVICE, 0x400D, 50, 7,
         KX_STATUS_INVALID_PARAMETER, false},
        {"LEDs route at 66", KX_CMD_MANAGE_PHYSICAL_DEVICE, KX_PD_CMD_LED, 66, 1, KX_STATUS_SUCCESS,
         true},
        {"LEDs, the word at 50 is not the route", KX_CMD_MANAGE_PHYSICAL_DEVICE, KX_PD_CMD_LED, 50,
         1, KX_STATUS_INVALID_PARAMETER, false},
    };
    for (const Case& c : cases) {
        controller.channel.packets.clear();
        Packet p(static_cast<int32_t>(c.command), 7, 0x1234);
        p.Put<uint32_t>(32, c.subCode).Put<uint32_t>(36, 1).Put<uint16_t>(c.routeAt, c.route);
        p.Put<uint32_t>(200, 0xC0FFEE);
        MgmtResult r = MgmtWrite(fx, p);
        EXPECT_EQ(r.status, c.status) << c.name;
        ASSERT_EQ(controller.channel.packets.size(), c.sent ? 1u : 0u) << c.name;
        if (!c.sent) {
            continue;
        }
        const std::vector<uint8_t>& sent = controller.channel.packets[0];
        ASSERT_GE(sent.size(), 1024u);
        EXPECT_EQ(KX_LoadLe32(sent.data()), c.command) << c.name;
        EXPECT_EQ(KX_LoadLe32(sent.data() + 4), 0x50u) << c.name << ": the bus's channel id";
        EXPECT_EQ(KX_LoadLe32(sent.data() + 200), 0xC0FFEEu) << c.name;
        // Nothing past what the host sent: the rest of the forwarded packet is zero.
        for (size_t i = p.bytes.size(); i < sent.size(); ++i) {
            ASSERT_EQ(sent[i], 0) << c.name << " at " << i;
        }
    }
}

TEST_F(Forward, TheControllersAnswerIsTheStatus)
{
    controller.channel.status = KX_STATUS_SMART_ERROR;
    Packet p(static_cast<int32_t>(KX_CMD_MANAGE_PHYSICAL_DEVICE), 7);
    p.Put<uint32_t>(32, 0x400D).Put<uint32_t>(36, 1).Put<uint16_t>(50, 1);
    EXPECT_EQ(MgmtWrite(fx, p).status, KX_STATUS_SMART_ERROR);
    EXPECT_EQ(RingStatus(7), static_cast<int32_t>(KX_STATUS_SMART_ERROR));
}

// Commands 41 and 49 look the controller up by id; one that no controller has is not a
// success (nothing was sent).
TEST_F(Forward, AControllerIdNoControllerHasIsRefused)
{
    KX_ControllerRecordCount = 2;
    KX_ControllerRecords[0] = KX_CONFIG_CONTROLLER_RECORD{};
    KX_ControllerRecords[0].ControllerId = 0xAAAA;
    KX_ControllerRecords[0].Route = 3; // no such bus
    KX_ControllerRecords[1] = KX_CONFIG_CONTROLLER_RECORD{};
    KX_ControllerRecords[1].ControllerId = 0xBBBB;
    KX_ControllerRecords[1].Index = 2;
    KX_ControllerRecords[1].Route = 1;
    for (uint32_t command : {KX_CMD_FIND_CONTROLLER, KX_CMD_CONTROLLER_QUERY}) {
        controller.channel.packets.clear();
        Packet unknown(static_cast<int32_t>(command), 7);
        unknown.Put<uint64_t>(32, 0xCCCC);
        EXPECT_EQ(MgmtWrite(fx, unknown).status, KX_STATUS_CONTROLLER_NOT_FOUND) << command;
        Packet known(static_cast<int32_t>(command), 7);
        known.Put<uint64_t>(32, 0xBBBB);
        EXPECT_EQ(MgmtWrite(fx, known).status, KX_STATUS_SUCCESS) << command;
        ASSERT_EQ(controller.channel.packets.size(), 1u) << command;
        EXPECT_EQ(KX_LoadLe64(controller.channel.packets[0].data() + 32), 0xBBBBu);
        Packet badRoute(static_cast<int32_t>(command), 7);
        badRoute.Put<uint64_t>(32, 0xAAAA);
        EXPECT_EQ(MgmtWrite(fx, badRoute).status, KX_STATUS_INVALID_PARAMETER) << command;
        EXPECT_EQ(controller.channel.packets.size(), 1u) << command;
    }
}

// A request to the all-devices handle on a bus route carries a controller packet in its data:
// the packet reaches the bus as sent (at most one 16 KiB buffer of it), and the answer is the
// request's status.
TEST_F(Forward, AForwardedDataRequestSendsItsDataAsThePacket)
{
    struct Case {
        uint32_t sectors;
        uint16_t route;
        uint32_t status;
        uint32_t sentBytes;
    } cases[] = {
        {2, 1, KX_STATUS_SUCCESS, 16384},
        {64, 1, KX_STATUS_SUCCESS, 16384},
        {2, 2, KX_STATUS_BAD_ROUTE, 0}, // one bus only
    };
    for (const Case& c : cases) {
        controller.channel.packets.clear();
        HostData host(c.sectors * 512, 4096);
        host.FillPattern(0x21);
        KX_IOC* request = fx.GetIoc();
        host.AttachTo(request);
        request->Device = KX_CONFIG_UNIT_HANDLE;
        request->Route = c.route;
        request->Flags = KX_IOC_FLAG_WRITE;
        request->Lba = 0;
        request->SectorCount = c.sectors;
        static uint32_t status;
        static uint32_t completions;
        status = 0;
        completions = 0;
        request->Callback = +[](KX_IOC* ioc) {
            status = ioc->Status;
            completions += 1;
        };
        KX_PerformIo(request);
        fx.Drain();
        EXPECT_EQ(completions, 1u);
        EXPECT_EQ(status, c.status) << c.sectors;
        ASSERT_EQ(controller.channel.packets.size(), c.sentBytes != 0 ? 1u : 0u);
        if (c.sentBytes != 0) {
            const std::vector<uint8_t>& sent = controller.channel.packets[0];
            ASSERT_EQ(sent.size(), c.sentBytes);
            // The bus channel id replaces the packet's word at 4.
            EXPECT_EQ(std::memcmp(sent.data() + 8, host.data() + 8, 1024 - 8), 0);
            EXPECT_EQ(KX_LoadLe32(sent.data() + 4), 0x50u);
        }
        KX_FreeIoc(request);
    }
}

} // namespace
} // namespace kxtest

namespace kxtest {
namespace {

// Read 0x1014: the drive data is the controller layer's drive-data read on the first bus,
// asked under the configuration write lock (no drive command can come between the two
// exchanges); the host gets the 16 KiB and never more than its transfer.
TEST_F(Forward, DriveDataIsFetchedUnderTheLockIntoTheHostBuffer)
{
    controller.channel.answer.assign(0x4000, 0);
    for (uint32_t i = 0; i < 0x4000; ++i) {
        controller.channel.answer[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    ASSERT_EQ(Register(fx, 16, KX_CMD_GET_SMARTLOG_DATA), KX_STATUS_SUCCESS);
    MgmtResult r = MgmtRead(fx, 16, 32);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(r.data, controller.channel.answer);
    ASSERT_EQ(controller.channel.packets.size(), 1u);
    const std::vector<uint8_t>& sent = controller.channel.packets[0];
    EXPECT_EQ(KX_LoadLe32(sent.data()), KX_CMD_WRITE_PART_OF_READ);
    EXPECT_EQ(KX_LoadLe32(sent.data() + 4), 0x50u) << "the first bus's channel id";
    EXPECT_EQ(KX_LoadLe32(sent.data() + 32), 4115u) << "the drive-data read";
    EXPECT_EQ(controller.channel.readLbas, std::vector<uint64_t>{0x50});
    EXPECT_EQ(controller.channel.lockHeld, (std::vector<bool>{true, true}));
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    // A transfer shorter than the data gets its first part and 26, nothing past it (the
    // harness checks the guard behind the buffer).
    ASSERT_EQ(Register(fx, 32, KX_CMD_GET_SMARTLOG_DATA), KX_STATUS_SUCCESS);
    MgmtResult cut = MgmtRun(fx, KX_IOC_FLAG_READ, 32, 3, std::vector<uint8_t>(1000, 0xEE), 700);
    EXPECT_EQ(cut.status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::memcmp(cut.data.data(), controller.channel.answer.data(), 1000), 0);
    // The controller layer's refusal is the read's status.
    controller.channel.status = KX_STATUS_ERROR;
    ASSERT_EQ(Register(fx, 48, KX_CMD_GET_SMARTLOG_DATA), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 48, 32).status, KX_STATUS_ERROR);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

// Read 0x1015: the read command travels to the bus of the controller with its id, as the host
// stored it; an unknown controller is 65 before anything is sent, a transfer above 128 KiB 72.
TEST_F(Forward, ControllerFirmwareIsReadFromTheControllerOfTheId)
{
    KX_ControllerRecordCount = 1;
    KX_ControllerRecords[0] = KX_CONFIG_CONTROLLER_RECORD{};
    KX_ControllerRecords[0].ControllerId = 0xBBBB;
    KX_ControllerRecords[0].Index = 2;
    KX_ControllerRecords[0].Route = 1;
    controller.channel.answer.assign(1024, 0x3C);
    ASSERT_EQ(Register(fx, 16, KX_CMD_READ_CONTROLLER_FIRMWARE,
                       {{4, 0xBBBB}, {12, 0x11}, {16, 0x22}, {20, 0x33}}),
              KX_STATUS_SUCCESS);
    MgmtResult r = MgmtRead(fx, 16, 2);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(r.data, controller.channel.answer);
    ASSERT_EQ(controller.channel.packets.size(), 1u);
    const uint8_t* sent = controller.channel.packets[0].data() + 32;
    EXPECT_EQ(KX_LoadLe32(sent), KX_CMD_READ_CONTROLLER_FIRMWARE);
    EXPECT_EQ(KX_LoadLe64(sent + 4), 0xBBBBu);
    EXPECT_EQ(KX_LoadLe32(sent + 12), 0x11u);
    EXPECT_EQ(KX_LoadLe32(sent + 16), 0x22u);
    EXPECT_EQ(KX_LoadLe32(sent + 20), 0x33u);
    ASSERT_EQ(Register(fx, 32, KX_CMD_READ_CONTROLLER_FIRMWARE, {{4, 0xCCCC}}), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 32, 2).status, KX_STATUS_CONTROLLER_NOT_FOUND);
    ASSERT_EQ(Register(fx, 48, KX_CMD_READ_CONTROLLER_FIRMWARE, {{4, 0xBBBB}}), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_READ, 48, 257, std::vector<uint8_t>(512, 0)).status,
              KX_STATUS_TRANSFER_TOO_LARGE);
    EXPECT_EQ(controller.channel.packets.size(), 1u) << "refusals send nothing";
}

// Read 0x101B: no controller family keeps a dump, so the host's transfer (at most 64 KiB of
// it) comes back zero.
TEST_F(Forward, TheControllerDumpIsZeroWithoutDumpRoutines)
{
    ASSERT_EQ(Register(fx, 16, KX_CMD_GET_CONTROLLER_DUMP), KX_STATUS_SUCCESS);
    MgmtResult r = MgmtRead(fx, 16, 4);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    for (uint8_t b : r.data) {
        ASSERT_EQ(b, 0u);
    }
    ASSERT_EQ(Register(fx, 32, KX_CMD_GET_CONTROLLER_DUMP), KX_STATUS_SUCCESS);
    MgmtResult big = MgmtRead(fx, 32, 130);
    ASSERT_EQ(big.status, KX_STATUS_SUCCESS);
    for (uint32_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(big.data[i], 0u);
    }
    for (uint32_t i = 65536; i < big.data.size(); ++i) {
        ASSERT_EQ(big.data[i], 0xEE) << "nothing past the 64 KiB collected";
    }
}

} // namespace
} // namespace kxtest
