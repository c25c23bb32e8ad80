// Write commands handed to their machines, the adapter pause of deletion, initialisation and
// transforms, and the reserved-area sectors of a disk read and written through the channel,
// with every count and offset bounded by what the packet and the host buffer really hold.
#include <gtest/gtest.h>

#include "../core_config/config_bench.h"
#include "kx_config_format.h"
#include "kx_physical_device.h"
#include "kx_status.h"
#include "mgmt_harness.h"

namespace kxtest {
namespace {

using Pause = ServiceDoubles::PauseCall;

class Commands : public ::testing::Test {
  protected:
    cfgtest::ConfigBench b;
    KX_CORE_PHYSICAL_DEVICE* disk = nullptr;

    void SetUp() override
    {
        disk = b.AddMember(1, false, 0x71);
        b.AddMember(2, false, 0x72);
        KX_ConfigGeneration = 9;
        b.fx.services.ConfigWritesEnabled = 1;
    }
    void TearDown() override
    {
        KX_MgmtChannelRelease();
        b.ExpectQuiet();
    }
    size_t Count(Pause::Kind kind)
    {
        size_t n = 0;
        for (auto& c : doubles.pauseCalls) {
            n += c.kind == kind ? 1 : 0;
        }
        return n;
    }
    Packet AreaWrite(uint64_t id, uint64_t lba, uint32_t sectors, uint32_t offset,
                     uint32_t dataBytes, uint8_t seed)
    {
        Packet p(static_cast<int32_t>(KX_CMD_WRITE_RESERVED_AREA), 9);
        p.Put<uint64_t>(32, id).Put<uint64_t>(48, lba).Put<uint32_t>(56, sectors);
        p.Put<uint32_t>(60, offset);
        for (uint32_t i = 0; i < dataBytes; ++i) {
            p.Put<uint8_t>(offset + i, static_cast<uint8_t>(seed + i * 3));
        }
        return p;
    }
    MgmtResult AreaRead(uint64_t id, uint64_t lba, uint32_t sectors, uint32_t hostSectors,
                        uint32_t claimedSectors = 0)
    {
        EXPECT_EQ(
            Register(b.fx, 16, KX_CMD_READ_RESERVED_AREA, {{4, id}, {20, lba}, {28, sectors}}),
            KX_STATUS_SUCCESS);
        return MgmtRun(b.fx, KX_IOC_FLAG_READ, 16,
                       claimedSectors != 0 ? claimedSectors : hostSectors,
                       std::vector<uint8_t>(hostSectors * 512, 0xEE));
    }
};

TEST_F(Commands, ReservedAreaSectorsWrittenFromThePacketReadBack)
{
    MgmtResult w = MgmtWrite(b.fx, AreaWrite(0x71, 300, 2, 512, 1024, 0x40));
    ASSERT_EQ(w.status, KX_STATUS_SUCCESS);
    // On the disk itself, against the bytes the test put into the packet.
    for (uint32_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(b.Disk(1).Sector(300 + i / 512)[i % 512], static_cast<uint8_t>(0x40 + i * 3))
            << i;
    }
    MgmtResult r = AreaRead(0x71, 300, 2, 4);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    for (uint32_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(r.data[i], static_cast<uint8_t>(0x40 + i * 3)) << i;
    }
    EXPECT_EQ(r.data[1024], 0xEE) << "nothing past the sectors asked for";
}

TEST_F(Commands, AReservedAreaWriteIsRefusedUnlessItsDataAndDiskAreReal)
{
    std::vector<uint8_t> before(b.Disk(1).Sector(300), b.Disk(1).Sector(300) + 512);
    struct Case {
        const char* name;
        Packet packet;
        uint32_t status;
    } cases[] = {
        {"unknown disk", AreaWrite(0x99, 300, 1, 512, 512, 1), KX_STATUS_NO_DEVICE},
        {"no sectors", AreaWrite(0x71, 300, 0, 512, 512, 1), KX_STATUS_INVALID_PARAMETER},
        {"data past the packet", AreaWrite(0x71, 300, 2, 512, 512, 1), KX_STATUS_INVALID_PARAMETER},
        {"offset past the packet", AreaWrite(0x71, 300, 1, 70000, 0, 1),
         KX_STATUS_INVALID_PARAMETER},
        {"offset inside the header", AreaWrite(0x71, 300, 1, 16, 0, 1),
         KX_STATUS_INVALID_PARAMETER},
        {"count wrapping 32 bits", AreaWrite(0x71, 300, 0x800001, 512, 512, 1),
         KX_STATUS_INVALID_PARAMETER},
        {"outside the reserved area", AreaWrite(0x71, KX_RESERVED_SECTORS_512 - 1, 1, 512, 512, 1),
         KX_STATUS_INVALID_PARAMETER},
    };
    for (Case& c : cases) {
        EXPECT_EQ(MgmtWrite(b.fx, c.packet).status, c.status) << c.name;
    }
    // A disk without this system's metadata holds the user's data there: not written.
    disk->Type = KX_PD_TYPE_LEGACY;
    EXPECT_EQ(MgmtWrite(b.fx, AreaWrite(0x71, 300, 1, 512, 512, 1)).status, KX_STATUS_NOT_ALLOWED);
    disk->Type = KX_PD_TYPE_INITIALIZE;
    EXPECT_EQ(std::memcmp(b.Disk(1).Sector(300), before.data(), 512), 0) << "nothing written";
}

TEST_F(Commands, AReservedAreaReadNeverPassesTheHostBuffer)
{
    EXPECT_EQ(AreaRead(0x99, 300, 1, 1).status, KX_STATUS_NO_DEVICE);
    EXPECT_EQ(AreaRead(0x71, 300, 3, 2).status, KX_STATUS_INVALID_PARAMETER)
        << "more sectors than the host's transfer";
    EXPECT_EQ(AreaRead(0x71, 300, 3, 2, 4).status, KX_STATUS_INVALID_PARAMETER)
        << "more sectors than the host's chain, whatever the count claims";
    EXPECT_EQ(AreaRead(0x71, 300, 1, 1, 257).status, KX_STATUS_TRANSFER_TOO_LARGE);
    EXPECT_EQ(AreaRead(0x71, 300, 1, 1, 256).status, KX_STATUS_SUCCESS);
}

// Each command reaches its machine with the command IOC and ends with that machine's status,
// which a failure leaves in the ring.
TEST_F(Commands, CommandsReachTheirMachinesAndEndWithTheirStatus)
{
    // Creation, deletion and split are the core's own machines: a packet without their
    // parameters is refused by them.
    for (uint32_t command : {KX_CMD_CREATE_DEVICE, KX_CMD_DELETE_DEVICE, KX_CMD_SPLIT_MIRROR}) {
        KX_ConfigGeneration = 9;
        MgmtResult r = MgmtWrite(b.fx, Packet(static_cast<int32_t>(command), 9));
        b.fx.AdvanceMs(4000);
        b.fx.Drain();
        EXPECT_EQ(r.completions, 1u) << command;
        EXPECT_EQ(r.status, KX_STATUS_INVALID_PARAMETER) << command;
    }
    uint64_t generation = 9;
    // The transform and copy machines answer a request naming no array.
    const std::pair<uint32_t, uint32_t> tasks[] = {{KX_CMD_TRANSFORM_DEVICE, KX_STATUS_NO_DEVICE},
                                                   {KX_CMD_START_COPY, KX_STATUS_ERROR}};
    for (const auto& [command, status] : tasks) {
        KX_ConfigGeneration = generation;
        MgmtResult r = MgmtWrite(b.fx, Packet(static_cast<int32_t>(command), generation));
        b.fx.AdvanceMs(4000);
        b.fx.Drain();
        EXPECT_EQ(r.completions, 1u) << command;
        EXPECT_EQ(r.status, status) << command;
        generation += 1;
    }
    // Making an older generation current on the disks alone would leave memory behind.
    EXPECT_EQ(MgmtWrite(b.fx, Packet(static_cast<int32_t>(KX_CMD_UPDATE_PREVIOUS_CONFIG),
                                     KX_ConfigGeneration))
                  .status,
              KX_STATUS_NOT_ALLOWED);
}

// Deletion, initialisation and transforms pause the adapter; each command's finish resumes it
// 1500 ms later whatever the outcome, and a command that did not pause resumes nothing.
TEST_F(Commands, APausingCommandResumesTheAdapterWhateverItsOutcome)
{
    // A delete list naming no array, and one naming an array that does not exist.
    for (uint32_t status : {KX_STATUS_INVALID_PARAMETER, KX_STATUS_NO_DEVICE}) {
        doubles.pauseCalls.clear();
        Packet p(static_cast<int32_t>(KX_CMD_DELETE_DEVICE), 9);
        if (status == KX_STATUS_NO_DEVICE) {
            p.Put<uint32_t>(32 + 4, 1).Put<uint64_t>(32 + 8, 0xABCDEF).Put<uint16_t>(32 + 16, 7);
        }
        MgmtResult r = MgmtWrite(b.fx, p);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(Count(Pause::PauseAdapter), 1u);
        EXPECT_EQ(Count(Pause::ResumeAdapter), 0u) << "1500 ms after the finish";
        // A command that paused nothing finishes meanwhile and takes no resume.
        EXPECT_EQ(MgmtWrite(b.fx, Packet(static_cast<int32_t>(KX_CMD_NOP_46), 9)).status,
                  KX_STATUS_SUCCESS);
        b.fx.AdvanceMs(1500);
        b.fx.Drain();
        EXPECT_EQ(Count(Pause::ResumeAdapter), 1u) << status;
    }
    doubles.pauseCalls.clear();
    MgmtResult t = MgmtWrite(b.fx, Packet(static_cast<int32_t>(KX_CMD_TRANSFORM_DEVICE), 9));
    EXPECT_EQ(t.status, KX_STATUS_NO_DEVICE) << "a transform of no array";
    b.fx.AdvanceMs(1500);
    b.fx.Drain();
    EXPECT_EQ(Count(Pause::PauseAdapter), 1u);
    EXPECT_EQ(Count(Pause::ResumeAdapter), 1u);
}

// One raw command reaches the disk named by its id with its own command bytes; its status and
// result come back in the reply while the request ends with 1, and its data never lands
// outside the host buffer.
TEST_F(Commands, ARawCommandReachesItsDiskAndItsResultComesBack)
{
    ControllerChannelScope controller(b.fx);
    controller.channel.rawAnswer.assign(1024, 0);
    for (uint32_t i = 0; i < 1024; ++i) {
        controller.channel.rawAnswer[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    auto run = [&](uint32_t code, uint64_t id, uint32_t length, uint32_t offset,
                   uint32_t hostSectors, std::vector<uint8_t> host = {}) {
        Packet p(static_cast<int32_t>(KX_CMD_WRITE_PART_OF_READ), 9, 16);
        p.Put<uint32_t>(32, code).Put<uint64_t>(32 + 4, id);
        for (uint32_t i = 0; i < 20; ++i) {
            p.Put<uint8_t>(32 + 20 + i, static_cast<uint8_t>(0xA0 + i));
        }
        p.Put<uint32_t>(32 + 40, 20).Put<uint32_t>(32 + 44, length).Put<uint32_t>(32 + 52, offset);
        p.Put<uint8_t>(32 + 172, 0);
        EXPECT_EQ(MgmtWrite(b.fx, p).status, KX_STATUS_SUCCESS);
        if (host.empty()) {
            host.assign(hostSectors * 512, 0xEE);
        }
        return MgmtRun(b.fx, KX_IOC_FLAG_READ, 16, hostSectors, host);
    };
    MgmtResult in = run(KX_CMD_PASS_THROUGH_IN, 0x72, 1000, 512, 3);
    EXPECT_EQ(in.status, KX_STATUS_SUCCESS);
    ASSERT_EQ(controller.channel.raws.size(), 1u);
    const auto& raw = controller.channel.raws[0];
    EXPECT_EQ(raw.device, 2u) << "the disk with id 0x72";
    EXPECT_EQ(raw.bytes, 1000u);
    EXPECT_EQ(raw.timeout, 120u) << "time-out 0 runs with the default";
    ASSERT_EQ(raw.command.size(), 20u);
    EXPECT_EQ(raw.command[0], 0xA0);
    EXPECT_EQ(raw.command[19], 0xB3);
    EXPECT_EQ(ReplyField<int32_t>(in, 0), 1);
    EXPECT_EQ(ReplyField<uint32_t>(in, 4), 0x5150u);
    for (uint32_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(in.data[512 + i], static_cast<uint8_t>(i * 7 + 1)) << i;
    }
    EXPECT_EQ(in.data[1512], 0xEE) << "exactly the data length, not rounded up to 512";

    // Data out comes from the host buffer at the offset.
    std::vector<uint8_t> host(2048, 0);
    for (uint32_t i = 0; i < 600; ++i) {
        host[100 + i] = static_cast<uint8_t>(i ^ 0x5A);
    }
    MgmtResult out = run(KX_CMD_PASS_THROUGH_OUT, 0x71, 600, 100, 4, host);
    EXPECT_EQ(out.status, KX_STATUS_SUCCESS);
    ASSERT_EQ(controller.channel.raws.size(), 2u);
    EXPECT_EQ(controller.channel.raws[1].device, 1u);
    EXPECT_EQ(std::memcmp(controller.channel.raws[1].data.data(), host.data() + 100, 600), 0);

    // A failing command: the request still ends with 1, the reply says why, the result bytes
    // follow where they fit.
    controller.channel.rawStatus = KX_STATUS_MEDIUM_ERROR;
    controller.channel.rawSense.assign(18, 0x33);
    MgmtResult failed = run(KX_CMD_PASS_THROUGH_IN, 0x72, 512, 512, 2);
    EXPECT_EQ(failed.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(ReplyField<int32_t>(failed, 0), static_cast<int32_t>(KX_STATUS_MEDIUM_ERROR));
    EXPECT_EQ(failed.data[512], 0x33);
    EXPECT_EQ(failed.data[512 + 18], 0xEE);
    controller.channel.rawStatus = KX_STATUS_SUCCESS;

    // Refused before anything reaches a disk, with the reason in the reply.
    struct Case {
        const char* name;
        uint32_t code;
        uint64_t id;
        uint32_t length, offset, hostSectors, status;
    } cases[] = {
        {"unknown disk", KX_CMD_PASS_THROUGH_IN, 0x99, 512, 512, 2, KX_STATUS_NO_DEVICE},
        {"data past the host buffer", KX_CMD_PASS_THROUGH_IN, 0x72, 600, 512, 2,
         KX_STATUS_INVALID_PARAMETER},
        {"offset past the host buffer", KX_CMD_PASS_THROUGH_OUT, 0x72, 1, 0xFFFFFFF0, 2,
         KX_STATUS_INVALID_PARAMETER},
        {"data over the reply header", KX_CMD_PASS_THROUGH_IN, 0x72, 16, 4, 1,
         KX_STATUS_INVALID_PARAMETER},
        {"length wrapping with the offset", KX_CMD_PASS_THROUGH_IN, 0x72, 0xFFFFFF00, 512, 2,
         KX_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        MgmtResult r = run(c.code, c.id, c.length, c.offset, c.hostSectors);
        EXPECT_EQ(r.status, KX_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(ReplyField<int32_t>(r, 0), static_cast<int32_t>(c.status)) << c.name;
        EXPECT_EQ(controller.channel.raws.size(), 3u) << c.name;
    }
    // A host buffer too short for the reply itself fails the request.
    EXPECT_EQ(run(KX_CMD_PASS_THROUGH_IN, 0x72, 0, 0, 1, std::vector<uint8_t>(4, 0)).status,
              KX_STATUS_BUFFER_TOO_SMALL);
}

} // namespace
} // namespace kxtest
