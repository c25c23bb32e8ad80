// Mirror, RAID10 and RAID5 traffic through the write-back cache (or past it) with medium errors
// and a member failing, against a flat copy of the logical data: one column of each span is the
// troubled one, so the array always keeps a good copy or its parity. Every request ends once,
// successfully, every read returns the newest written data, and once flushed every member holds
// the data where the layout model puts it (unless a member failed). The input may hold the
// flusher back, which the driver never does once it takes host requests: a request left waiting
// for lines or buffers lets it go, as the running driver's flusher would.
//
// Input: u8 shape (mirror, RAID10, RAID5), u8 choices (bit 0: write-back, bits 1-2: the troubled
// column), then up to 32 operations: u8 kind (0-3 write, 4-5 read, 6 flusher on or off, 7 medium
// error on the troubled column, 8 that member fails, 9 flush everything), u16 LBA, u8 sectors.
#include <cstdlib>

#include "cache_fixture.h"
#include "fuzz_support.h"
#include "kx_init.h"
#include "kx_physical_device.h"
#include "kx_runtime_services.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;

const ArrayShape kShapes[] = {
    {KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024},
    {KX_LEVEL_MIRROR, 2, 2, 512, {}, 512},
    {KX_LEVEL_PARITY, 1, 3, 512, {}, 512},
};

class Traffic : public CacheTest {
  public:
    Traffic() : CacheTest({.iocs = 300, .buffers = 24})
    {
        fx.services.ConfigWritesEnabled = 0;
    }
    ~Traffic() override
    {
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
    void TestBody() override {}

    // Runs one request to its end; its status. While the flusher is held, a request short of
    // lines or buffers waits for it, or asks it again on a timer: after a bounded number of
    // rounds the flusher goes, and the request must end then.
    uint32_t Run(iotest::HostRequest* request)
    {
        Issue(request);
        if (KX_ConfigStarted == 0) {
            for (int round = 0; round < 200 && request->completions == 0; ++round) {
                fx.Drain();
                if (fx.PendingTimers() == 0 && pCallbackReadyQueueHead == nullptr) {
                    break;
                }
                fx.RunAllTimers();
            }
            if (request->completions == 0) {
                Flushing(true);
                KX_FlushDirtyTags();
                RunUntilIdle();
                Flushing(false);
            }
        }
        RunUntilIdle();
        EXPECT_EQ(request->completions, 1u);
        return request->status;
    }
    using CacheTest::ExpectMembersHold;
    using CacheTest::FlushAll;
    using CacheTest::Flushing;
    using CacheTest::Read;
    using CacheTest::Write;
    using IoTest::AddMemberRecords;
    using IoTest::CheckParityMembers;
    using IoTest::commitBlock;
    using IoTest::Element;
    using IoTest::Finish;
    using IoTest::fx;
    using IoTest::Issue;
    using IoTest::MakeArray;
    using IoTest::Member;
    using IoTest::ReserveCommitBlock;
    using IoTest::ReserveSplitChildren;
    using IoTest::RunUntilIdle;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    const ArrayShape& shape = kShapes[in.Take<uint8_t>() % std::size(kShapes)];
    const uint8_t choices = in.Take<uint8_t>();
    Traffic t;
    KX_CORE_LOGICAL_DEVICE* device = t.MakeArray(shape);
    if ((choices & 1) != 0) {
        CacheTest::EnableCache(device);
    }
    t.AddMemberRecords();
    t.ReserveCommitBlock();
    t.ReserveSplitChildren(100);
    const uint32_t troubled = ((choices >> 1) & 3) % shape.members;
    const uint64_t capacity = device->Capacity;
    std::vector<uint8_t> reference(capacity * 512, 0);
    std::mt19937 random(choices);
    bool failed = false;
    Traffic::Flushing(true);
    for (uint32_t n = 0; n < 32 && !in.Empty(); ++n) {
        const uint8_t kind = in.Take<uint8_t>() % 10;
        const uint64_t lba = in.Take<uint16_t>() % capacity;
        const uint32_t sectors =
            uint32_t(std::min<uint64_t>(1 + in.Take<uint8_t>(), capacity - lba));
        if (kind <= 3) {
            const uint32_t status = t.Run(t.Write(lba, sectors, 512, random, &reference));
            if (status != KX_STATUS_SUCCESS) {
                std::fprintf(stderr, "operation %u: a write of %u at %llu ended with %u\n", n,
                             sectors, static_cast<unsigned long long>(lba), status);
                std::abort();
            }
        } else if (kind <= 5) {
            iotest::HostRequest* read = t.Read(lba, sectors, 512);
            if (t.Run(read) != KX_STATUS_SUCCESS ||
                std::memcmp(read->data->data(), &reference[lba * 512], uint64_t(sectors) * 512) !=
                    0) {
                std::abort();
            }
        } else if (kind == 6) {
            Traffic::Flushing((lba & 1) != 0);
        } else if (kind == 7) {
            // Single bad sectors, which any write over them heals, so that the errors stay on
            // the read side (a copy that refuses a write is failed, and ends the comparison of
            // the members: IoFound.AMirrorCopyThatRefusesAWriteIsFailedOrBroughtUpToDate).
            for (uint32_t span = 0; span < shape.spans; ++span) {
                kxtest::FakeDisk& disk = t.Member(span, troubled);
                disk.healOnWrite = true;
                for (uint32_t i = 0; i < sectors; i += 7) {
                    disk.InjectError(256 + (lba + i) % 512, 1, KX_STATUS_MEDIUM_ERROR);
                }
            }
        } else if (kind == 8) {
            t.Member(0, troubled).SetOffline();
            failed = true;
        } else {
            t.FlushAll();
        }
    }
    t.FlushAll();
    // A copy a write could not reach (a medium error it did not cover whole) is failed, and
    // holds what it held: the members are compared only while every element is in service.
    for (uint32_t span = 0; span < shape.spans; ++span) {
        for (uint32_t column = 0; column < shape.members; ++column) {
            failed = failed || (t.Element(span, column)->Flags & KX_ELEMENT_FAILED) != 0;
        }
    }
    if (!failed && shape.level == KX_LEVEL_PARITY) {
        t.CheckParityMembers(shape, 3, capacity, reference);
    } else if (!failed) {
        t.ExpectMembersHold(shape, reference);
    }
    // The member-error commit's own block comes back to the pool with the fixture's.
    if (KX_ErrorCommitIoc != t.commitBlock) {
        std::abort();
    }
    KX_FreeIoc(t.commitBlock);
    KX_ErrorCommitIoc = nullptr;
    t.Finish();
    return 0;
}
