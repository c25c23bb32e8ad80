// Read 0x1000: the current configuration, read through the channel on a bench of known disks
// and an array, checked against the bench's own set-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "../core_config/config_bench.h"
#include "kx_config_format.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_status.h"
#include "mgmt_harness.h"

namespace kxtest {
namespace {

// Shared set-up for the tests below: disks 1 and 2 with ids 0x71 and 0x72, one mirror naming both,
// and a known generation of 0x1234. The tests compare replies with these literals, so a change
// here has to be followed there.
struct ReadBench {
    cfgtest::ConfigBench b;
    ReadBench()
    {
        b.AddMember(1, false, 0x71);
        b.AddMember(2, false, 0x72);
        b.AddDevice(cfgtest::DeviceSpec{3, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}});
        KX_ConfigGeneration = 0x1234;
        b.fx.services.ConfigWritesEnabled = 1;
    }
};

// Registers the read under 16 and then runs it under the same number. Generation 0 asks for the
// current configuration; another value goes into the parameters at offset 4.
MgmtResult ReadConfig(CoreFixture& fx, uint32_t sectors, uint32_t generation = 0)
{
    EXPECT_EQ(Register(fx, 16, KX_CMD_GET_CONFIG_INFO, {{4, generation}}), KX_STATUS_SUCCESS);
    return MgmtRead(fx, 16, sectors);
}

TEST(MgmtConfigRead, TheCurrentConfigurationComesBackAsTheBenchBuiltIt)
{
    ReadBench t;
    const uint32_t size = KX_ConfigSize(0, 0);
    // The tests ask for size / 512 sectors, and that division would drop a partial last sector.
    ASSERT_EQ(size % 512, 0u);
    // Cleared first, so that the 1 expected afterwards can only come from the read.
    KX_AlarmNotifyEnabled = 0;
    MgmtResult r = ReadConfig(t.b.fx, size / 512);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_AlarmNotifyEnabled, 1u) << "reading the configuration enables notifications";
    KX_CONFIG_PACKET header;
    std::memcpy(&header, r.data.data(), sizeof(header));
    EXPECT_EQ(uint64_t(header.Magic), KX_CONFIG_PACKET_MAGIC);
    EXPECT_EQ(uint32_t(header.TotalSize), size);
    EXPECT_EQ(uint64_t(header.GenerationNumber), 0x1234u);
    EXPECT_NE(uint32_t(header.LogicalRecordBytes), 0u);
    // Both disks are in the full (256-byte) disk records, under their handles.
    ASSERT_LE(uint64_t(header.DiskRecordOffset) + header.DiskRecordBytes, r.data.size());
    std::vector<std::pair<uint64_t, uint16_t>> seen;
    // Steps by the full record size but copies out only the shorter record at its start. The bound
    // stops before a record that would cross the end of the table, and records with other ids are
    // skipped. Matches keep table order, so the checks below also require disk 0x71 to come before
    // 0x72.
    for (uint32_t at = header.DiskRecordOffset;
         at + sizeof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL) <=
         header.DiskRecordOffset + header.DiskRecordBytes;
         at += sizeof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL)) {
        KX_CONFIG_PHYSICAL_DEVICE_RECORD record;
        std::memcpy(&record, r.data.data() + at, sizeof(record));
        if (record.DeviceID == 0x71 || record.DeviceID == 0x72) {
            seen.emplace_back(uint64_t(record.DeviceID), uint16_t(record.HandleLow));
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(uint64_t(0x71), uint16_t(1)));
    EXPECT_EQ(seen[1], std::make_pair(uint64_t(0x72), uint16_t(2)));
    KX_MgmtChannelRelease();
    t.b.ExpectQuiet();
}

// A transfer that is too short still delivers data: the status reports the shortage, while the 512
// bytes returned must equal the start of the full read.
TEST(MgmtConfigRead, AOneSectorBufferGetsTheHeaderAndTwentySix)
{
    ReadBench t;
    const uint32_t size = KX_ConfigSize(0, 0);
    MgmtResult whole = ReadConfig(t.b.fx, size / 512);
    MgmtResult one = ReadConfig(t.b.fx, 1);
    EXPECT_EQ(one.status, KX_STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(one.data.size(), 512u);
    EXPECT_EQ(std::memcmp(one.data.data(), whole.data.data(), 512), 0);
    // An older generation without a disk to read its ring from: 24, never a stale packet.
    MgmtResult old = ReadConfig(t.b.fx, 1, 0x1000);
    EXPECT_EQ(old.status, KX_STATUS_NOT_FOUND);
    // The first host byte still holds its 0xEE fill, so the refused read left it alone.
    EXPECT_EQ(old.data[0], 0xEE);
    KX_MgmtChannelRelease();
    t.b.ExpectQuiet();
}

} // namespace
} // namespace kxtest

namespace kxtest {
namespace {

TEST(MgmtConfigUpdate, CommandFifteenCommitsWhileAnUpdateIsPendingAndClearsTheMark)
{
    ReadBench t;
    // With the mark set, an ordinary command is turned away while the update command still gets
    // through. The same no-op succeeds at the end, which ties its refusal to the mark.
    KX_ConfigUpdatePending = 1;
    EXPECT_EQ(MgmtWrite(t.b.fx, Packet(KX_CMD_NOP_5)).status, KX_STATUS_UPDATE_PENDING);
    // Kept for two uses: the commit must move past it, and it then serves as the stale generation.
    const uint64_t before = KX_ConfigGeneration;
    MgmtResult r = MgmtWrite(t.b.fx, Packet(KX_CMD_UPDATE_CONFIG));
    t.b.fx.RunAllTimers();
    t.b.fx.Drain();
    EXPECT_EQ(r.completions, 1u);
    EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_ConfigUpdatePending, 0u);
    EXPECT_GT(KX_ConfigGeneration, before) << "a new configuration was committed";
    EXPECT_EQ(MgmtWrite(t.b.fx, Packet(KX_CMD_NOP_5)).status, KX_STATUS_SUCCESS);
    // A stale generation is refused before anything is locked or written.
    EXPECT_EQ(MgmtWrite(t.b.fx, Packet(KX_CMD_UPDATE_CONFIG, before)).status,
              KX_STATUS_WRONG_GENERATION);
    KX_MgmtChannelRelease();
    t.b.ExpectQuiet();
}

} // namespace
} // namespace kxtest

namespace kxtest {
namespace {

// Read 0x100B: the change list in whole sectors, its records the bench's two disks (new to a
// configuration that was never read from them); a transfer too short for it gets its first
// part and 26.
TEST(MgmtConfigChange, TheChangeListComesBackInWholeSectors)
{
    ReadBench t;
    const uint32_t changes = KX_CountPhysicalDeviceChanges();
    ASSERT_EQ(changes, 2u);
    const uint32_t bytes = 272 + 256 * changes;
    // Rounds up to whole sectors: two changes give 272 + 512 = 784 bytes, and (784 + 511) / 512 =
    // 2 sectors, leaving bytes 784 to 1023 to be checked for zero.
    const uint32_t sectors = (bytes + 511) / 512;
    ASSERT_EQ(Register(t.b.fx, 16, KX_CMD_GET_CONFIG_CHANGE), KX_STATUS_SUCCESS);
    MgmtResult r = MgmtRead(t.b.fx, 16, sectors);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    KX_CHANGE_LIST list;
    std::memcpy(&list, r.data.data(), sizeof(list));
    EXPECT_EQ(uint32_t(list.TotalBytes), bytes);
    EXPECT_EQ(uint32_t(list.MissingCount) + list.NewCount + list.MovedCount, changes);
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < changes; ++i) {
        KX_CHANGE_LIST_RECORD record;
        std::memcpy(&record, r.data.data() + 16 + i * sizeof(record), sizeof(record));
        // push_back takes a reference, and a local copy stays valid for that even if the record
        // field is packed or misaligned.
        const uint64_t id = record.DeviceID;
        ids.push_back(id);
    }
    // Sorted because the test does not depend on the order in which the list names the disks.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{0x71, 0x72}));
    for (size_t i = bytes; i < r.data.size(); ++i) {
        ASSERT_EQ(r.data[i], 0u) << "nothing stale past the list, at " << i;
    }
    ASSERT_EQ(Register(t.b.fx, 32, KX_CMD_GET_CONFIG_CHANGE), KX_STATUS_SUCCESS);
    // One sector holds 512 of the 784 bytes, so the list is cut off inside its records.
    MgmtResult shortRead = MgmtRead(t.b.fx, 32, 1);
    EXPECT_EQ(shortRead.status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::memcmp(shortRead.data.data(), r.data.data(), 512), 0) << "the first part";
}

} // namespace
} // namespace kxtest
