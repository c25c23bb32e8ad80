// Mirror, RAID10, RAID5 and RAID50 traffic, of 512-byte and 4096-byte sectors, through the
// write-back cache (or past it) with medium errors and a member failing, against a flat copy of
// the logical data: one column of each span is the troubled one and a second column may get
// errors of its own on other sectors, so the array always keeps a good copy or its parity of
// every sector (two unreadable units of a stripe take the sector-by-sector repair). Every
// request ends once, successfully, every read returns the newest written data, and once flushed
// every member holds the data where the layout model puts it (a failed member left out, and
// for parity its data rebuilt from the others must match). The input may hold the flusher back,
// which the driver never does once it takes host requests: a request left waiting for lines or
// buffers lets it go, as the running driver's flusher would.
//
// Input: u8 shape (mirror, RAID10, RAID5 of 3 and of 4 members, RAID50, then of 4096-byte
// sectors a mirror, a RAID5 and a RAID10), u8 choices (bit 0: write-back, bits 1-2: the troubled
// column), then up to 32 operations: u8 kind (modulo 10: 0-3 write, 4-5 read, 6 flusher on or
// off, 7 medium errors on the troubled column, or with the tens digit odd on a second column,
// 8 the troubled member of span 0 fails, 9 flush everything), u16 LBA, u8 sectors.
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
    {KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024}, {KX_LEVEL_MIRROR, 2, 2, 512, {}, 512},
    {KX_LEVEL_PARITY, 1, 3, 512, {}, 512},  {KX_LEVEL_PARITY, 1, 4, 512, {}, 384},
    {KX_LEVEL_PARITY, 2, 3, 512, {}, 256},  {KX_LEVEL_MIRROR, 1, 2, 4096, {}, 128},
    {KX_LEVEL_PARITY, 1, 3, 4096, {}, 128}, {KX_LEVEL_MIRROR, 2, 2, 4096, {}, 64},
};

// Every sector of every member but the failed one (span 0, `failed`; -1: none) holds the
// reference where the layout model puts it.
__attribute__((no_sanitize("coverage"), noinline)) bool
MirrorMembersHold(iotest::IoTest& t, const ArrayShape& shape, const std::vector<uint8_t>& reference,
                  int failed);

class Traffic : public CacheTest {
  public:
    // A write-back RAID5's stripe flush is sure of its buffers only when the pool holds eight a
    // member (the running driver's pool holds thousands); 48 covers the widest shape here, the
    // RAID50 of six members, and still keeps the pool short.
    Traffic() : CacheTest({.iocs = 300, .buffers = 48})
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

bool MirrorMembersHold(iotest::IoTest& t, const ArrayShape& shape,
                       const std::vector<uint8_t>& reference, int failed)
{
    auto& traffic = static_cast<Traffic&>(t);
    const uint32_t size = shape.sectorSize;
    for (uint64_t lba = 0; lba < reference.size() / size; ++lba) {
        for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
            if (place.span == 0 && int(place.column) == failed) {
                continue;
            }
            const uint64_t at =
                traffic.Element(place.span, place.column)->DataStart + place.memberSector;
            if (std::memcmp(traffic.Member(place.span, place.column).Sector(at),
                            &reference[lba * size], size) != 0) {
                std::fprintf(stderr, "logical %llu on span %u column %u\n",
                             static_cast<unsigned long long>(lba), place.span, place.column);
                return false;
            }
        }
    }
    return true;
}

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
    const uint32_t ss = shape.sectorSize;
    const uint64_t capacity = device->Capacity;
    const uint32_t maxSectors = ss == 4096 ? 64 : 256;
    std::vector<uint8_t> reference(capacity * ss, 0);
    std::mt19937 random(choices);
    bool failed = false;
    bool secondErrors = false;
    Traffic::Flushing(true);
    for (uint32_t n = 0; n < 32 && !in.Empty(); ++n) {
        const uint8_t raw = in.Take<uint8_t>();
        const uint8_t kind = raw % 10;
        const uint64_t lba = in.Take<uint16_t>() % capacity;
        const uint32_t sectors =
            uint32_t(std::min<uint64_t>(1 + in.Take<uint8_t>() % maxSectors, capacity - lba));
        if (kind <= 3) {
            const std::vector<uint8_t> before(&reference[lba * ss],
                                              &reference[(lba + sectors) * ss]);
            const uint32_t status = t.Run(t.Write(lba, sectors, ss, random, &reference));
            if (status == KX_STATUS_IO_ERROR && secondErrors) {
                // A RAID5 write inside one unit gives up when both its old data and its old
                // parity are unreadable, even on different sectors: nothing of that stripe is
                // written. What the range reads back is the old data or the new, sector by
                // sector, and is the reference from here on.
                iotest::HostRequest* back = t.Read(lba, sectors, ss);
                if (t.Run(back) != KX_STATUS_SUCCESS) {
                    std::fprintf(stderr, "operation %u: the failed write's range is unreadable\n",
                                 n);
                    std::abort();
                }
                for (uint32_t i = 0; i < sectors; ++i) {
                    const uint8_t* got = back->data->data() + uint64_t(i) * ss;
                    if (std::memcmp(got, &before[uint64_t(i) * ss], ss) != 0 &&
                        std::memcmp(got, &reference[(lba + i) * ss], ss) != 0) {
                        std::fprintf(stderr, "operation %u: the failed write left garbage\n", n);
                        std::abort();
                    }
                }
                std::memcpy(&reference[lba * ss], back->data->data(), uint64_t(sectors) * ss);
            } else if (status != KX_STATUS_SUCCESS) {
                std::fprintf(stderr, "operation %u: a write of %u at %llu ended with %u\n", n,
                             sectors, static_cast<unsigned long long>(lba), status);
                std::abort();
            }
        } else if (kind <= 5) {
            iotest::HostRequest* read = t.Read(lba, sectors, ss);
            const uint32_t status = t.Run(read);
            if (status != KX_STATUS_SUCCESS) {
                std::fprintf(stderr, "operation %u: a read of %u at %llu ended with %u\n", n,
                             sectors, static_cast<unsigned long long>(lba), status);
                std::abort();
            }
            if (std::memcmp(read->data->data(), &reference[lba * ss], uint64_t(sectors) * ss) !=
                0) {
                std::fprintf(stderr, "operation %u: a read of %u at %llu returned other data\n", n,
                             sectors, static_cast<unsigned long long>(lba));
                std::abort();
            }
        } else if (kind == 6) {
            Traffic::Flushing((lba & 1) != 0);
        } else if (kind == 7) {
            // Single bad sectors, which any write over them heals, so that the errors stay on
            // the read side (a copy that refuses a write is failed, and ends the comparison of
            // the members: IoFound.AMirrorCopyThatRefusesAWriteIsFailedOrBroughtUpToDate). The
            // troubled column's lie on even member sectors, a second column's on odd ones: no
            // sector is lost on two members. Once a member of span 0 failed, its other columns
            // get none (they hold the only copy).
            const bool second = (raw / 10) % 2 != 0;
            secondErrors = secondErrors || second;
            const uint32_t column = second ? (troubled + 1) % shape.members : troubled;
            for (uint32_t span = failed ? 1 : 0; span < shape.spans; ++span) {
                kxtest::FakeDisk& disk = t.Member(span, column);
                const KX_CORE_LOGICAL_ELEMENT* element = t.Element(span, column);
                disk.healOnWrite = true;
                for (uint32_t i = 0; i < sectors; i += 7) {
                    const uint64_t at =
                        ((lba + i) % element->DataSectors & ~uint64_t{1}) | (second ? 1 : 0);
                    disk.InjectError(element->DataStart + at, 1, KX_STATUS_MEDIUM_ERROR);
                }
            }
        } else if (kind == 8) {
            // The other columns' errors are healed first: with a member gone they hold the
            // only copy, or the rest of the parity.
            for (uint32_t column = 0; column < shape.members; ++column) {
                if (column != troubled) {
                    t.Member(0, column).errors.clear();
                }
            }
            t.Member(0, troubled).SetOffline();
            failed = true;
        } else {
            t.FlushAll();
        }
    }
    t.FlushAll();
    // A copy a write could not reach (a medium error it did not cover whole) is failed, and
    // holds what it held: the members are compared only while every element but the one this
    // input failed is in service.
    bool others = false;
    for (uint32_t span = 0; span < shape.spans; ++span) {
        for (uint32_t column = 0; column < shape.members; ++column) {
            const bool mine = failed && span == 0 && column == troubled;
            others = others || (!mine && (t.Element(span, column)->Flags & KX_ELEMENT_FAILED) != 0);
        }
    }
    const int missing = failed ? int(troubled) : -1;
    if (!others && shape.level == KX_LEVEL_PARITY) {
        t.CheckParityMembers(shape, 3, capacity, reference, missing, 0);
    } else if (!others && !MirrorMembersHold(t, shape, reference, missing)) {
        std::abort();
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
