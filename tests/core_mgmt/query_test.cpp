// Reads through the channel that run other machines on the core's side: the packet of an
// older generation from a disk's ring, and the size queries of creation and transforms. The
// expected packets and sizes come from the disks as the arrays were created and from the
// allocation rules, never from the code under test.
#include <gtest/gtest.h>

#include <cstring>

#include "admin_fixture.h"
#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_format.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "mgmt_harness.h"
#include "service_doubles.h"

namespace admin {
namespace {

using kxtest::MgmtResult;

class Queries : public AdminTest {
  protected:
    void SetUp() override
    {
        AdminTest::SetUp();
        Members(4);
        Boot();
    }
    void TearDown() override
    {
        KX_MgmtChannelRelease();
        EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
        AdminTest::TearDown();
    }
    // A read command registered under channel 16 with write command 1, then read.
    MgmtResult ReadStored(const std::vector<uint8_t>& stored, uint32_t sectors)
    {
        kxtest::Packet p(static_cast<int32_t>(KX_CMD_WRITE_PART_OF_READ), 0, 16);
        p.bytes.resize((32 + stored.size() + 511) / 512 * 512, 0);
        std::memcpy(p.bytes.data() + 32, stored.data(), stored.size());
        EXPECT_EQ(kxtest::MgmtWrite(fx, p).status, KX_STATUS_SUCCESS);
        MgmtResult r = kxtest::MgmtRead(fx, 16, sectors);
        EXPECT_EQ(r.completions, 1u);
        return r;
    }
    MgmtResult ReadGeneration(uint32_t generation, uint32_t sectors)
    {
        std::vector<uint8_t> stored(8, 0);
        KX_StoreLe32(stored.data(), KX_CMD_GET_CONFIG_INFO);
        KX_StoreLe32(stored.data() + 4, generation);
        return ReadStored(stored, sectors);
    }
};

// Each generation's packet comes back from the ring as it was committed: the array created
// after it is not in it, the one created before is, and its header names the generation.
TEST_F(Queries, AnOlderGenerationComesBackFromTheRing)
{
    KX_CORE_LOGICAL_DEVICE* first = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 1000, Ids(0xD00, 2)}, &first), KX_STATUS_SUCCESS);
    // A commit writes its packet under the current generation and then moves past it.
    const uint64_t firstGeneration = KX_ConfigGeneration - 1;
    const uint64_t firstId = first->Id.DeviceID;
    KX_CORE_LOGICAL_DEVICE* second = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 2, 1, 1000, Ids(0xD02, 2)}, &second), KX_STATUS_SUCCESS);
    const uint64_t secondId = second->Id.DeviceID;
    ASSERT_GT(KX_ConfigGeneration, firstGeneration + 1);
    // The configuration is taken from a disk at the next start; its ring holds the history.
    PowerOff();
    Boot();
    ASSERT_NE(KX_FirstConfigSource.DeviceID, 0u);
    MgmtResult r = ReadGeneration(static_cast<uint32_t>(firstGeneration), 256);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    KX_CONFIG_PACKET header;
    std::memcpy(&header, r.data.data(), sizeof(header));
    EXPECT_EQ(uint64_t(header.Magic), KX_CONFIG_PACKET_MAGIC);
    EXPECT_EQ(uint64_t(header.GenerationNumber), firstGeneration);
    ASSERT_LE(uint32_t(header.TotalSize), r.data.size());
    ASSERT_EQ(KX_VerifyConfigPacket(r.data.data(), header.TotalSize), KX_STATUS_SUCCESS)
        << "a whole, sealed packet";
    KX_CORE_LOGICAL_DEVICE probe{};
    probe.Id.DeviceID = firstId;
    KX_CORE_LOGICAL_DEVICE* found = KX_FindConfigRecord(r.data.data(), header.TotalSize, &probe);
    ASSERT_NE(found, nullptr) << "the array of that generation is in its packet";
    EXPECT_EQ(found->base_type, KX_LEVEL_MIRROR);
    KX_FreeLogicalDevice(found);
    probe.Id.DeviceID = secondId;
    KX_CORE_LOGICAL_DEVICE* later = KX_FindConfigRecord(r.data.data(), header.TotalSize, &probe);
    EXPECT_EQ(later, nullptr) << "the array created later is not";
    if (later != nullptr) {
        KX_FreeLogicalDevice(later);
    }
    // A one-sector transfer gets the header and 26.
    MgmtResult cut = ReadGeneration(static_cast<uint32_t>(firstGeneration), 1);
    EXPECT_EQ(cut.status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::memcmp(cut.data.data(), r.data.data(), 512), 0);
    // A generation the ring never held: 24, and the buffer is left as the host gave it.
    MgmtResult missing = ReadGeneration(1, 4);
    EXPECT_EQ(missing.status, KX_STATUS_NOT_FOUND);
    for (uint8_t b : missing.data) {
        ASSERT_EQ(b, 0xEE);
    }
}

// Read 0x100D: the creation machine answers the largest array the disks hold, and nothing is
// created; the reply carries the answer over its start.
TEST_F(Queries, TheCreateQueryAnswersFromTheFreeSpace)
{
    std::vector<uint8_t> command = CreatePacket({KX_LEVEL_PARITY, 1, 3, 0, Ids(0xD00, 3)});
    // The stored read command: the read code, then the create parameters and ids.
    std::vector<uint8_t> stored(command.begin() + 28, command.end());
    KX_StoreLe32(stored.data(), KX_CMD_QUERY_CREATE_SIZE);
    const uint32_t replyBytes = 1024 + 16 * 3;
    MgmtResult r = ReadStored(stored, (replyBytes + 511) / 512);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    KX_CREATE_QUERY_RESULT result;
    std::memcpy(&result, r.data.data(), sizeof(result));
    // Each member's free space past the first data sector, less the 10 MiB reserve of its
    // element, times the two data members.
    EXPECT_EQ(uint64_t{result.SizeMiB}, 2 * (kFreeMiB - 10));
    EXPECT_EQ(result.base_type, KX_LEVEL_PARITY);
    EXPECT_EQ(result.first_count, 1u);
    EXPECT_EQ(result.second_count, 3u);
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* d = KX_LogicalDevices[handle];
        EXPECT_TRUE(d == nullptr || d->base_type == KX_LEVEL_LEGACY) << "a query creates nothing";
    }
    // A transfer too short for the reply gets its first part and 26.
    MgmtResult cut = ReadStored(stored, 1);
    EXPECT_EQ(cut.status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::memcmp(cut.data.data(), r.data.data(), 512), 0);
}

// The transform size question (read 0x100C) goes to the transform start as a transform
// request with the query mark; a request naming no array is answered with the start's status.
TEST_F(Queries, TheTransformQueryIsAnsweredByTheTransformStart)
{
    const uint32_t members = 2;
    std::vector<uint8_t> stored(172 + 16 * members, 0);
    KX_StoreLe32(stored.data(), KX_CMD_QUERY_TRANSFORM_SIZE);
    KX_StoreLe32(stored.data() + 24, members);
    KX_StoreLe16(stored.data() + 16, 77); // the source: no array has this number
    const uint32_t replyBytes = 1024 + 16 * members;
    MgmtResult r = ReadStored(stored, (replyBytes + 511) / 512);
    EXPECT_EQ(r.status, KX_STATUS_NO_DEVICE);
}

} // namespace
} // namespace admin
