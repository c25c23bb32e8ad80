// The writers of a member disk's fixed sectors, checked byte by byte against the disk map:
// boot record and metadata in both sector forms, the id contest, usable capacity, the wipe,
// and a boot record whose write fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "config_bench.h"
#include "kx_runtime.h"

namespace cfgtest {
namespace {

struct FormCase {
    bool is4K;
};

// The parameter is true for 4096-byte sectors and false for 512, so each test below runs once per
// form.
class MemberDisk : public ::testing::TestWithParam<bool> {};

// Starts from a disk with id 0 and an unknown type, so the machine has to supply an id and set the
// type itself. Both the stored sectors and the updated record are then checked.
TEST_P(MemberDisk, BootRecordAndMetadataFollowTheDiskMap)
{
    const bool is4K = GetParam();
    const Form& f = FormOf(is4K);
    ConfigBench b;
    KX_CORE_PHYSICAL_DEVICE* disk = b.AddMember(1, is4K, 0);
    disk->Type = KX_PD_TYPE_UNKNOWN;
    disk->Capacity = 0x123456789ull; // past 2 TiB of 512-byte sectors
    disk->DiskFlags = 0x00400005;
    // Set so that the zero expected at metadata byte 52 proves the flag is dropped, not merely
    // absent.
    disk->SpareFlags = KX_PD_SPARE_GLOBAL;
    // Expected back as the disk's CommitGeneration.
    KX_ConfigGeneration = 12;
    ASSERT_EQ(b.RunOn(KX_WriteKestraneBootRecord, 1, is4K ? KX_IOC_FLAG_4K : 0), KX_STATUS_SUCCESS);

    const uint8_t* boot = b.Disk(1).Sector(0);
    // Covers the whole sector, so in the 4K form the bytes after the boot signature must be zero
    // too. ASSERT stops at the first stray byte instead of reporting thousands.
    for (uint32_t i = 0; i < f.sector; ++i) {
        const bool named =
            (i >= 440 && i < 444) || i == 450 || (i >= 454 && i < 462) || i == 510 || i == 511;
        if (!named) {
            ASSERT_EQ(boot[i], 0) << "boot record byte " << i;
        }
    }
    EXPECT_NE(Get32(boot, 440), 0u);
    EXPECT_EQ(boot[446], 0);
    EXPECT_EQ(boot[450], 0x82);
    EXPECT_EQ(Get32(boot, 454), 63u);
    // The field has 32 bits, so 0x123456789 is stored as its low half and the leading 1 is lost.
    EXPECT_EQ(Get32(boot, 458), 0x23456789u);
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);

    const uint8_t* m = b.Disk(1).Sector(f.metadata);
    EXPECT_EQ(std::memcmp(m + 8, "Kestrane", 8), 0);
    EXPECT_NE(Get64(m, 16), 0u);
    // The id on disk and the one in the record must be the same newly made value.
    EXPECT_EQ(Get64(m, 16), uint64_t(disk->Id.DeviceID));
    EXPECT_EQ(Get64(m, 24), f.commit);
    EXPECT_EQ(Get64(m, 32), f.ringStart);
    EXPECT_EQ(Get32(m, 40), uint32_t(f.ringEnd - f.ringStart));
    EXPECT_EQ(Get32(m, 44), 0x30000u);
    EXPECT_EQ(Get32(m, 48), 0x00400005u);
    EXPECT_EQ(Get32(m, 52), 0u) << "a new member is no spare";
    EXPECT_EQ(Get64(m, 56), KX_MetaChecksum(boot, f.sector));
    EXPECT_EQ(Get64(m, 0), KX_MetaChecksum(m + 8, f.sector - 8));
    // In the 512-byte form this is the same range as the line before. In the 4K form it holds
    // because zero bytes at the end leave this checksum unchanged.
    EXPECT_EQ(Get64(m, 0), KX_MetaChecksum(m + 8, 504)) << "the tail is zero";
    for (uint32_t i = 64; i < f.sector; ++i) {
        ASSERT_EQ(m[i], 0) << "metadata byte " << i;
    }
    EXPECT_EQ(KX_CheckMetaData(m), 1u);

    EXPECT_EQ(disk->Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(disk->BootRecordChecksum, Get64(m, 56));
    EXPECT_EQ(disk->PreviousConfigPacketOffset, f.ringStart);
    EXPECT_EQ(disk->ConfigPacketSize, 0u);
    EXPECT_EQ(disk->CommitGeneration, 12u);
    EXPECT_EQ(disk->CommitSerialNumber, b.fx.services.HostSerialNumber);
    EXPECT_EQ(disk->Capacity, KX_UsableCapacity(0x123456789ull, is4K));
    b.ExpectQuiet();
}

// The metadata refers to the boot record by checksum. When sector 0 could not be written, the disk
// still has the old boot record, so the old checksum must stay in both the metadata and the
// record.
TEST_P(MemberDisk, AFailedBootRecordWriteIsNotNamedInTheMetadata)
{
    const bool is4K = GetParam();
    const Form& f = FormOf(is4K);
    ConfigBench b;
    KX_CORE_PHYSICAL_DEVICE* disk = b.AddMember(1, is4K, 0x55);
    disk->BootRecordChecksum = 0xABCDEF; // of the boot record the disk still has
    b.Disk(1).InjectError(0, 1, KX_STATUS_MEDIUM_ERROR);
    EXPECT_EQ(b.RunOn(KX_WriteKestraneBootRecord, 1, is4K ? KX_IOC_FLAG_4K : 0), KX_STATUS_SUCCESS)
        << "the metadata write's status";
    const uint8_t* m = b.Disk(1).Sector(f.metadata);
    EXPECT_EQ(KX_CheckMetaData(m), 1u);
    EXPECT_EQ(Get64(m, 56), 0xABCDEFu);
    EXPECT_EQ(disk->BootRecordChecksum, 0xABCDEFu);
    b.ExpectQuiet();
}

// Both disks begin with id 0x4242. The first has no predecessor in the list and keeps it, while
// the second finds the id taken and must get a new one.
TEST_P(MemberDisk, UpdateMetaDataKeepsTheIdUnlessAnEarlierDiskHasIt)
{
    const bool is4K = GetParam();
    const Form& f = FormOf(is4K);
    ConfigBench b;
    b.AddMember(1, is4K, 0x4242);
    KX_CORE_PHYSICAL_DEVICE* second = b.AddMember(2, is4K, 0x4242);
    second->SpareFlags = KX_PD_SPARE_GLOBAL;
    second->BootRecordChecksum = 0x99;
    ASSERT_EQ(b.RunOn(KX_UpdateMetaData, 1), KX_STATUS_SUCCESS);
    EXPECT_EQ(Get64(b.Disk(1).Sector(f.metadata), 16), 0x4242u);
    EXPECT_EQ(uint64_t(b.disks[0]->Id.DeviceID), 0x4242u);
    ASSERT_EQ(b.RunOn(KX_UpdateMetaData, 2), KX_STATUS_SUCCESS);
    const uint8_t* m = b.Disk(2).Sector(f.metadata);
    EXPECT_NE(Get64(m, 16), 0x4242u);
    EXPECT_NE(Get64(m, 16), 0u);
    EXPECT_EQ(Get64(m, 16), uint64_t(second->Id.DeviceID));
    // Unlike the boot record path, a plain metadata update keeps the spare flag and the known boot
    // checksum.
    EXPECT_EQ(Get32(m, 52), KX_PD_SPARE_GLOBAL);
    EXPECT_EQ(Get64(m, 56), 0x99u);
    EXPECT_EQ(KX_CheckMetaData(m), 1u);
    // RunOn was given no flags here, so the machine itself must mark the transfer as 4K when the
    // disk is.
    EXPECT_EQ(b.fx.busIssues.back().flags &
                  (KX_IOC_FLAG_WRITE | KX_IOC_FLAG_METADATA | KX_IOC_FLAG_4K),
              KX_IOC_FLAG_WRITE | KX_IOC_FLAG_METADATA | (is4K ? KX_IOC_FLAG_4K : 0));
    b.ExpectQuiet();
}

TEST_P(MemberDisk, ClearMetaDataWipesTwentyMiBAndStopsAtAFailure)
{
    const bool is4K = GetParam();
    const Form& f = FormOf(is4K);
    // Either value makes a 64 KiB write, and 320 of them make the 20 MiB.
    const uint32_t perWrite = is4K ? 16 : 128;
    {
        ConfigBench b;
        b.AddMember(1, is4K, 0x1);
        // AddMember's image is too short for the wipe: the 512-byte form needs 20480 + 40960
        // sectors. The buffer and the sector count must grow together.
        b.fx.Disk(1)->bytes.resize(size_t(f.metadata + 320 * perWrite + 8) * f.sector);
        b.fx.Disk(1)->sectors = f.metadata + 320 * perWrite + 8;
        // The pattern reaches one sector beyond the wiped range on each side, so those two
        // neighbours show whether the wipe overran its bounds.
        b.Disk(1).FillPattern(f.metadata - 1, 320 * perWrite + 2, 7);
        ASSERT_EQ(b.RunOn(KX_ClearMetaData, 1, is4K ? KX_IOC_FLAG_4K : 0), KX_STATUS_SUCCESS);
        EXPECT_EQ(b.fx.busIssues.size(), 320u);
        EXPECT_TRUE(b.Disk(1).HasPattern(f.metadata - 1, 1, 7));
        EXPECT_TRUE(b.Disk(1).HasPattern(f.metadata + 320 * perWrite, 1, 7));
        const uint8_t* first = b.Disk(1).Sector(f.metadata);
        const uint8_t* last = b.Disk(1).Sector(f.metadata + 320 * perWrite);
        EXPECT_TRUE(std::all_of(first, last, [](uint8_t v) { return v == 0; }));
        b.ExpectQuiet();
    }
    {
        ConfigBench b;
        b.AddMember(1, is4K, 0x1);
        // Hits the first sector of the third write. Exactly three bus requests then show that the
        // machine neither retried nor went on, and the caller sees a general I/O error in place of
        // the medium error.
        b.Disk(1).InjectError(f.metadata + 2 * perWrite, 1, KX_STATUS_MEDIUM_ERROR);
        EXPECT_EQ(b.RunOn(KX_ClearMetaData, 1, is4K ? KX_IOC_FLAG_4K : 0), KX_STATUS_IO_ERROR);
        EXPECT_EQ(b.fx.busIssues.size(), 3u);
        b.ExpectQuiet();
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, MemberDisk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Sector4096" : "Sector512";
                         });

// The expected values set aside 512 MiB and round the rest down to a multiple of 128 MiB: 200 MiB
// above the reserve keeps 128, 127 keeps none and 1000 keeps 896.
TEST(MemberDiskRules, UsableCapacityKeepsWhole128MiBAboveTheReservedArea)
{
    struct Case {
        uint64_t capacity;
        bool is4K;
        uint64_t usable;
    };
    // Sectors per MiB in each form, as capacities are counted in the disk's own sectors.
    const uint64_t mib512 = 2048, mib4K = 256;
    const Case cases[] = {
        {(512 + 200) * mib512, false, (512 + 128) * mib512},
        {(512 + 200) * mib4K, true, (512 + 128) * mib4K},
        {(512 + 128) * mib512, false, (512 + 128) * mib512},
        {(512 + 127) * mib512, false, 512 * mib512},
        {(512 + 1000) * mib4K + 3, true, (512 + 896) * mib4K},
        {100, false, 100}, // below the reserved area: left alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KX_UsableCapacity(c.capacity, c.is4K), c.usable) << c.capacity;
        // An already reduced capacity must pass through unchanged, or repeated calls would shrink
        // the disk.
        EXPECT_EQ(KX_UsableCapacity(c.usable, c.is4K), c.usable) << "idempotent";
    }
}

// Disk 9 exists on the fake bus but has no member record. The refusal must therefore come from the
// list lookup, before any request reaches the bus.
TEST(MemberDiskRules, AHandleNotInTheListIsRefused)
{
    ConfigBench b;
    b.AddMember(1, false, 0x1);
    b.fx.AddDisk(9, 512, 0x7000);
    EXPECT_EQ(b.RunOn(KX_UpdateMetaData, 9), KX_STATUS_NO_DEVICE);
    EXPECT_TRUE(b.fx.busIssues.empty());
    b.ExpectQuiet();
}

} // namespace
} // namespace cfgtest
