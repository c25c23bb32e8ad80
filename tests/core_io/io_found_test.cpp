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
// only in part, which the drive does not reallocate) while the other copy takes it: the copy
// that missed the write must not stay in service holding the old data. Found by the RAID
// traffic fuzz target (a RAID10, bad sectors on column 1 of both spans, a one-sector write into
// them): the write succeeded and column 1 stayed in service with the old sector, so a read it
// served returned stale data. Now such a copy is failed, through the direct and the buffered
// write-through paths; when every copy of the span refuses the write, the write fails and both
// stay in service (the copies then still agree).
TEST_F(IoFound, AMirrorCopyThatRefusesAWriteIsFailedOrBroughtUpToDate)
{
    struct Case {
        ArrayShape shape;
        uint32_t ioPathMode; // 1: writes of a NORMAL array go direct; 0: through the buffers
        bool bothRefuse;
        uint16_t firstDisk; // disks of one id are shared by arrays: each case has its own
    };
    const Case cases[] = {
        {{KX_LEVEL_MIRROR, 2, 2, 512, {}, 512}, 1, false, 10},
        {{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024}, 1, false, 20},
        {{KX_LEVEL_MIRROR, 2, 2, 512, {}, 512}, 0, false, 30},
        {{KX_LEVEL_MIRROR, 1, 2, 4096, {}, 256}, 0, false, 40},
        {{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024}, 1, true, 50},
    };
    for (const Case& c : cases) {
        const ArrayShape& shape = c.shape;
        const uint32_t size = shape.sectorSize;
        SCOPED_TRACE(::testing::Message() << shape.spans << " spans, " << size << "-byte sectors, "
                                          << "path mode " << c.ioPathMode
                                          << (c.bothRefuse ? ", both copies refuse" : ""));
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape, 3, c.firstDisk);
        fx.services.IoPathMode = c.ioPathMode;
        AddMemberRecords();
        ReserveCommitBlock();
        for (uint32_t span = 0; span < shape.spans; ++span) {
            for (uint32_t column = c.bothRefuse ? 0 : 1; column < 2; ++column) {
                Member(span, column).healOnWrite = true;
                Member(span, column)
                    .InjectError(Element(span, column)->DataStart, 512, KX_STATUS_MEDIUM_ERROR);
            }
        }
        // The first and the last sector: on a RAID10 one on each span.
        std::vector<uint64_t> lbas{0};
        if (!c.bothRefuse) {
            lbas.push_back(device->Capacity - 1);
        }
        for (uint64_t lba : lbas) {
            SCOPED_TRACE(lba);
            const uint32_t flag4k = size == 4096 ? KX_IOC_FLAG_4K : 0;
            HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE | flag4k, lba, 1, 4096);
            std::memset(write->data->data(), 0x5A, size);
            Issue(write);
            RunUntilIdle();
            ASSERT_EQ(write->completions, 1u);
            if (c.bothRefuse) {
                EXPECT_EQ(write->status, KX_STATUS_IO_ERROR) << "no copy took the write";
            } else {
                EXPECT_EQ(write->status, KX_STATUS_SUCCESS) << "one good copy is enough";
            }
            uint32_t inService = 0;
            for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
                const KX_CORE_LOGICAL_ELEMENT* element = Element(place.span, place.column);
                if ((element->Flags & KX_ELEMENT_FAILED) != 0) {
                    continue;
                }
                inService += 1;
                if (c.bothRefuse) {
                    continue;
                }
                const uint8_t* sector = Member(place.span, place.column)
                                            .Sector(element->DataStart + place.memberSector);
                EXPECT_EQ(sector[0], 0x5A) << "column " << place.column << " in service is stale";
                EXPECT_EQ(sector[size - 1], 0x5A);
            }
            EXPECT_EQ(inService, c.bothRefuse ? 2u : 1u);
            EXPECT_NE(device->State, KX_LD_STATE_OFFLINE);
            if (!c.bothRefuse) {
                HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ | flag4k, lba, 1, 4096);
                Issue(read);
                RunUntilIdle();
                EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
                EXPECT_EQ(read->data->data()[0], 0x5A) << "a read returned the old sector";
            }
        }
        ASSERT_NO_FATAL_FAILURE(FinishCaseWithCommitBlock());
    }
}

} // namespace
