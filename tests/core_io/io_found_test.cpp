// Cases the fuzz targets found in the I/O engine, each at the level where it shows.
#include <random>

#include "io_fixture.h"
#include "kx_init.h"
#include "kx_physical_device.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

class IoFound : public iotest::IoTest {
  protected:
    // The member-error commit's configuration writes are not under test: the update holds
    // them.
    IoFound() : IoTest({.iocs = 120, .buffers = 16})
    {
        fx.services.ConfigWritesEnabled = 0;
    }
    ~IoFound() override
    {
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
};

// A write that one mirror copy refuses with a medium error (unreadable sectors the write covers
// only in part) while the other copy takes it: the copy that missed the write must not stay in
// service holding the old data. Either it is failed, or it is brought up to date; in service,
// both copies hold the new data. Found by the RAID traffic fuzz target (a RAID10, 101 bad
// sectors on column 1 of both spans, a one-sector write into them). Today the write succeeds,
// column 1 stays in service and keeps the old sector, so a read served by it returns stale
// data.
TEST_F(IoFound, DISABLED_AMirrorCopyThatRefusesAWriteIsFailedOrBroughtUpToDate)
{
    for (const ArrayShape& shape : {ArrayShape{KX_LEVEL_MIRROR, 2, 2, 512, {}, 512},
                                    ArrayShape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024}}) {
        SCOPED_TRACE(shape.spans);
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
        AddMemberRecords();
        ReserveCommitBlock();
        for (uint32_t span = 0; span < shape.spans; ++span) {
            Member(span, 1).healOnWrite = true;
            Member(span, 1).InjectError(Element(span, 1)->DataStart, 512, KX_STATUS_MEDIUM_ERROR);
        }
        for (uint64_t lba : {uint64_t{0}, device->Capacity - 1}) {
            SCOPED_TRACE(lba);
            HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE, lba, 1, 4096);
            std::memset(write->data->data(), 0x5A, 512);
            Issue(write);
            RunUntilIdle();
            ASSERT_EQ(write->completions, 1u);
            EXPECT_EQ(write->status, KX_STATUS_SUCCESS) << "one good copy is enough";
            for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
                const KX_CORE_LOGICAL_ELEMENT* element = Element(place.span, place.column);
                if ((element->Flags & KX_ELEMENT_FAILED) != 0) {
                    continue;
                }
                const uint8_t* sector = Member(place.span, place.column)
                                            .Sector(element->DataStart + place.memberSector);
                EXPECT_EQ(sector[0], 0x5A) << "column " << place.column << " in service is stale";
                EXPECT_EQ(sector[511], 0x5A);
            }
        }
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

} // namespace
