// RAID5 and RAID50 through the write-back cache: random reads and writes of every size and
// alignment, write-back switched on and off under them (so that the stripe machines meet dirty
// lines), the flusher held back and let go, a member failing mid-run. Every read is checked
// against a flat reference copy; after the last flush every data sector is where the layout
// model puts it and every row's parity is the XOR of its data, recomputed from the members.

#include "flush_fixture.h"

namespace {

using flushtest::FlushTest;
using iotest::HostRequest;

struct TrafficShape {
    const char* name;
    uint32_t members;
    uint32_t spans;
    uint32_t sectorSize;
    uint32_t buffers; // lines the cache holds, four buffers each
};

void PrintTo(const TrafficShape& s, std::ostream* os)
{
    *os << s.name;
}

class Raid5CachedTraffic : public ::testing::TestWithParam<TrafficShape> {};

class TrafficRig : public FlushTest {
  public:
    explicit TrafficRig(uint32_t buffers) : FlushTest(nullptr, buffers) {}

    HostRequest* HostWrite(uint64_t lba, uint32_t count)
    {
        return Write(lba, count, ss, random, &reference);
    }

    // One batch of non-overlapping requests of every kind; every request ends once, every
    // read returns the newest acknowledged data.
    void Batch()
    {
        std::vector<HostRequest*> batch;
        iotest::DrawParityBatch(random, device->Capacity, unit, uint64_t{shape.members - 1} * unit,
                                2, [&](uint64_t lba, uint32_t sectors, bool write) {
                                    batch.push_back(write ? HostWrite(lba, sectors)
                                                          : Read(lba, sectors, ss));
                                });
        for (HostRequest* request : batch) {
            Issue(request);
        }
        RunUntilIdle();
        // With the flusher held back the cache may fill with dirty lines: the batch then waits
        // for the flusher.
        for (int pass = 0; pass < 50; ++pass) {
            bool waiting = false;
            for (HostRequest* request : batch) {
                waiting = waiting || request->completions == 0;
            }
            if (!waiting) {
                break;
            }
            Flushing(true);
            KX_FlushDirtyTags();
            RunUntilIdle();
        }
        for (HostRequest* request : batch) {
            ASSERT_EQ(request->completions, 1u);
            ASSERT_EQ(request->status, KX_STATUS_SUCCESS)
                << "LBA " << request->ioc->Lba << " count " << request->ioc->SectorCount;
            if ((request->ioc->Flags & KX_IOC_FLAG_READ) != 0) {
                ASSERT_EQ(std::memcmp(request->data->data(), &reference[request->ioc->Lba * ss],
                                      uint64_t{request->ioc->SectorCount} * ss),
                          0)
                    << "read of " << request->ioc->SectorCount << " at " << request->ioc->Lba;
            }
        }
    }

    void ReadAllBack()
    {
        const uint64_t step = 5 * unit + 3;
        for (uint64_t lba = 0; lba < device->Capacity; lba += step) {
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(step, device->Capacity - lba));
            HostRequest* read = Read(lba, n, ss);
            ASSERT_EQ(RunOne(read), KX_STATUS_SUCCESS) << lba;
            ASSERT_EQ(std::memcmp(read->data->data(), &reference[lba * ss], uint64_t{n} * ss), 0)
                << "read back at " << lba;
        }
    }
};

// Write-back on and off, the flusher on and off, and a member lost at half time with a batch
// in flight: nothing acknowledged is lost, the parity holds.
TEST_P(Raid5CachedTraffic, EveryAcknowledgedWriteReadsBackAndParityHolds)
{
    const TrafficShape& s = GetParam();
    TrafficRig t(s.buffers);
    t.Build(s.members, s.spans, s.sectorSize);
    t.PrepareMemberErrors();
    t.ReserveSplitChildren(100);
    t.random.seed(s.members * 31 + s.spans * 7 + s.sectorSize);
    t.FillReference();
    t.LayDown();
    const uint32_t failSpan = s.spans - 1;
    const uint32_t failColumn = t.random() % s.members;
    const int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // Without write-back, writes take the stripe machines over whatever the lines hold.
        if (t.random() % 2 == 0) {
            t.device->CachePolicy ^= KX_CACHE_POLICY_WRITE_BACK;
        }
        t.Flushing(t.random() % 4 == 0);
        for (kxtest::FakeDisk* disk : t.memberDisks[0]) {
            disk->delayMs = t.random() % 2 == 0 ? 0 : 1 + t.random() % 2;
        }
        if (round == rounds / 2) {
            t.Member(failSpan, failColumn).SetOffline();
        }
        t.Batch();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        if (t.random() % 8 == 0) {
            t.Flushing(true);
            KX_FlushDirtyTags();
            t.RunUntilIdle();
        }
    }
    EXPECT_NE(t.Element(failSpan, failColumn)->Flags & KX_ELEMENT_FAILED, 0u);
    t.FlushAll();
    t.ReadAllBack();
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    t.CheckMembers(static_cast<int>(failColumn), failSpan);
    t.ReturnCommitBlock();
    t.Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Raid5CachedTraffic,
    ::testing::Values(TrafficShape{"N3", 3, 1, 512, 96}, TrafficShape{"N4_4K", 4, 1, 4096, 128},
                      TrafficShape{"N5", 5, 1, 512, 128}, TrafficShape{"N5_Tiny", 5, 1, 512, 40},
                      TrafficShape{"N8_4K", 8, 1, 4096, 256}, TrafficShape{"N16", 16, 1, 512, 256},
                      TrafficShape{"Raid50_2x3", 3, 2, 512, 96},
                      TrafficShape{"Raid50_3x4_4K", 4, 3, 4096, 128}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
