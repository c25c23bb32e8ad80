// Cases the fuzz targets found in traffic through the write-back cache, each at the level where
// it shows.
#include "cache_fixture.h"
#include "kx_init.h"
#include "kx_physical_device.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;

class CacheFound : public CacheTest {
  protected:
    CacheFound() : CacheTest({.iocs = 300, .buffers = 24})
    {
        fx.services.ConfigWritesEnabled = 0;
    }
    ~CacheFound() override
    {
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
};

// A mirror copy that is gone when a read first meets it: the read is served by the other copy,
// and the writes after it must be taken by that copy too. Found by the RAID traffic fuzz target
// (write-back RAID1 or RAID10, column 0 offline, a read of 201 sectors at 0, then a one-sector
// write at 0). Today the write ends with KX_STATUS_IO_ERROR; through the array without the
// cache it succeeds.
TEST_F(CacheFound, DISABLED_AWriteAfterAReadMetAFailedCopySucceeds)
{
    for (const ArrayShape& shape : {ArrayShape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024},
                                    ArrayShape{KX_LEVEL_MIRROR, 2, 2, 512, {}, 512}}) {
        SCOPED_TRACE(shape.spans);
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
        EnableCache(device);
        AddMemberRecords();
        ReserveCommitBlock();
        ReserveSplitChildren(100);
        Flushing(true);
        std::mt19937 random(1);
        std::vector<uint8_t> reference(device->Capacity * 512, 0);
        Member(0, 0).SetOffline();
        iotest::HostRequest* read = Read(0, 201, 512);
        EXPECT_EQ(RunOne(read), KX_STATUS_SUCCESS);
        EXPECT_EQ(RunOne(Write(0, 1, 512, random, &reference)), KX_STATUS_SUCCESS);
        iotest::HostRequest* back = Read(0, 1, 512);
        EXPECT_EQ(RunOne(back), KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(back->data->data(), reference.data(), 512), 0);
        FlushAll();
        ASSERT_EQ(KX_ErrorCommitIoc, commitBlock);
        KX_FreeIoc(commitBlock);
        KX_ErrorCommitIoc = nullptr;
        Finish();
        NextArray();
        memberRecords.clear();
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
}

// Through the write-back cache of a RAID5 of three members: a write of sectors 0 to 100, a read
// of 0 to 200, a flush of every line, a write of 255 to 455 and another flush; every sector then
// holds on its member what was last written there. Found by the RAID traffic fuzz target.
// With 24 buffers the second flush finds the pool short: the flush of row 1 needs 12 and 9
// are free, the rest sit in lines, among them the clean line 0 that the flush of row 0 holds
// locked behind it. Both flushes waited for ever with their lines locked, sector 255 never
// reached its member and the read of it waited for its line.
TEST_F(CacheFound, AFlushedRaid5LineHoldsTheNewestWrite)
{
    const ArrayShape shape{KX_LEVEL_PARITY, 1, 3, 512, {}, 512};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    AddMemberRecords();
    ReserveCommitBlock();
    ReserveSplitChildren(100);
    Flushing(true);
    std::mt19937 random(1);
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    ASSERT_EQ(device->Capacity, 512u);
    EXPECT_EQ(RunOne(Write(0, 101, 512, random, &reference)), KX_STATUS_SUCCESS);
    EXPECT_EQ(RunOne(Read(0, 201, 512)), KX_STATUS_SUCCESS);
    FlushAll();
    EXPECT_EQ(RunOne(Write(255, 201, 512, random, &reference)), KX_STATUS_SUCCESS);
    FlushAll();
    CheckParityMembers(shape, 3, device->Capacity, reference);
    iotest::HostRequest* read = Read(255, 1, 512);
    EXPECT_EQ(RunOne(read), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), &reference[255 * 512], 512), 0);
    ASSERT_EQ(KX_ErrorCommitIoc, commitBlock);
    KX_FreeIoc(commitBlock);
    KX_ErrorCommitIoc = nullptr;
    Finish();
}

} // namespace
