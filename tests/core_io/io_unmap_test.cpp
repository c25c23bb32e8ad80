// UNMAP of an array: the parameter list (a SCSI list, or the miniport's TRIM list for a LEGACY
// unit) is checked against what was received and against the capacity, each range goes to the
// members that hold it (every copy of a mirror) as a TRIM list the fake bus decodes as the
// hardware layer does, nothing outside the array's own sectors is touched, a parity array keeps
// its parity, and the request's list stays with the request for its owner to give back.

#include <cstring>

#include "io_fixture.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

struct Range {
    uint64_t lba;
    uint32_t count;
};

class Unmap : public iotest::IoTest {
  protected:
    // An UNMAP request as the miniport builds it: the list in core memory at entry 0.
    HostRequest* NewUnmap(uint16_t handle, const std::vector<uint8_t>& list, uint32_t flags = 0,
                          uint32_t trimBlocks = 0)
    {
        HostRequest* request = NewRequest(handle, KX_IOC_FLAG_UNMAP | flags, 0, 0, 512);
        request->ioc->SectorCount = trimBlocks;
        void* buffer = KX_MALLOC(static_cast<uint32_t>(std::max<size_t>(list.size(), 1)));
        std::memcpy(buffer, list.data(), list.size());
        KX_IOC* ioc = request->ioc;
        std::memset(&ioc->Chunk, 0, sizeof(ioc->Chunk));
        ioc->Chunk.EntryCount = 1;
        ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(buffer);
        ioc->Chunk.Entry[0].Length = static_cast<uint32_t>(list.size());
        ioc->pCurrentChunk = &ioc->Chunk;
        return request;
    }

    // What the owner of the request does once it completed: gives its list back.
    static void Release(HostRequest* request)
    {
        KX_FREE(
            reinterpret_cast<void*>(static_cast<uintptr_t>(request->ioc->Chunk.Entry[0].Address)));
    }

    // The miniport's list for a LEGACY unit: TRIM entries in whole 512-byte blocks.
    static std::vector<uint8_t> TrimList(const std::vector<Range>& ranges)
    {
        std::vector<uint64_t> entries;
        for (const Range& r : ranges) {
            for (uint64_t lba = r.lba, left = r.count; left != 0;) {
                const uint64_t n = std::min<uint64_t>(left, 65535);
                entries.push_back(lba | n << 48);
                lba += n;
                left -= n;
            }
        }
        std::vector<uint8_t> list((entries.size() * 8 + 511) / 512 * 512, 0);
        std::memcpy(list.data(), entries.data(), entries.size() * 8);
        return list;
    }

    static std::vector<uint8_t> List(const std::vector<Range>& ranges)
    {
        std::vector<uint8_t> list(8 + 16 * ranges.size(), 0);
        const uint32_t descriptors = static_cast<uint32_t>(16 * ranges.size());
        list[0] = static_cast<uint8_t>((descriptors + 6) >> 8);
        list[1] = static_cast<uint8_t>(descriptors + 6);
        list[2] = static_cast<uint8_t>(descriptors >> 8);
        list[3] = static_cast<uint8_t>(descriptors);
        for (size_t i = 0; i < ranges.size(); ++i) {
            uint8_t* d = &list[8 + 16 * i];
            for (int b = 0; b < 8; ++b) {
                d[b] = static_cast<uint8_t>(ranges[i].lba >> (56 - 8 * b));
            }
            for (int b = 0; b < 4; ++b) {
                d[8 + b] = static_cast<uint8_t>(ranges[i].count >> (24 - 8 * b));
            }
        }
        return list;
    }

    // Every member sector of the array, as the model places the logical ones: zero exactly
    // where an unmapped logical sector lives; every other sector of the disks untouched.
    void ExpectUnmapped(const ArrayShape& shape, const std::vector<Range>& ranges)
    {
        const uint32_t size = shape.sectorSize;
        const std::vector<uint8_t> zeros(size, 0);
        std::vector<std::vector<bool>> expectZero;
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            expectZero.emplace_back(disk->sectors, false);
        }
        for (const Range& range : ranges) {
            for (uint64_t lba = range.lba; lba < range.lba + range.count; ++lba) {
                for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
                    const uint64_t at =
                        Element(place.span, place.column)->DataStart + place.memberSector;
                    expectZero[place.span * shape.members + place.column][at] = true;
                }
            }
        }
        for (size_t d = 0; d < memberDisks[0].size(); ++d) {
            kxtest::FakeDisk* disk = memberDisks[0][d];
            for (uint64_t s = 0; s < disk->sectors; ++s) {
                const bool zero = std::memcmp(disk->Sector(s), zeros.data(), size) == 0;
                ASSERT_EQ(zero, static_cast<bool>(expectZero[d][s]))
                    << "disk " << disk->device << " sector " << s;
            }
        }
    }
};

struct UnmapCase {
    const char* name;
    ArrayShape shape;
};

class UnmapLevels : public Unmap, public ::testing::WithParamInterface<UnmapCase> {};

TEST_P(UnmapLevels, RangesGoToTheMembersThatHoldThemAndNowhereElse)
{
    const ArrayShape shape = GetParam().shape;
    // A second array on the same disks, further in: its sectors must stay as they are.
    ArrayShape other = shape;
    MakeArray(other, 4, 10, 256 + 4096);
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape, 3, 10, 256);
    std::swap(memberDisks[0], memberDisks[1]);
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        std::memset(disk->bytes.data(), 0xAB, disk->bytes.size());
    }
    const uint64_t capacity = device->Capacity;
    const std::vector<Range> ranges = {
        {5, 300}, {1000, 1}, {capacity - 77, 77}, {2000, 640}, {700, 0}};
    const uint32_t flags = shape.sectorSize == 4096 ? KX_IOC_FLAG_4K : 0;
    const bool legacy = shape.level == KX_LEVEL_LEGACY;
    const std::vector<uint8_t> list = legacy ? TrimList(ranges) : List(ranges);
    HostRequest* unmap =
        NewUnmap(3, list, flags, legacy ? static_cast<uint32_t>(list.size() / 512) : 0);
    const uint64_t listAddress = unmap->ioc->Chunk.Entry[0].Address;
    Issue(unmap);
    RunUntilIdle();
    EXPECT_EQ(unmap->completions, 1u);
    EXPECT_EQ(unmap->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(unmap->ioc->Chunk.Entry[0].Address, listAddress) << "the list stays the owner's";
    for (const kxtest::BusIssue& issue : fx.busIssues) {
        EXPECT_NE(issue.flags & KX_IOC_FLAG_UNMAP, 0u);
    }
    ExpectUnmapped(shape, ranges);
    Release(unmap);
    Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, UnmapLevels,
    ::testing::Values(UnmapCase{"Raid0", {KX_LEVEL_MIRROR, 4, 1, 512, {}, 4096}},
                      UnmapCase{"Raid1", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}},
                      UnmapCase{"Raid10", {KX_LEVEL_MIRROR, 3, 2, 512, {}, 4096}},
                      UnmapCase{"Volume", {KX_LEVEL_VOLUME, 3, 1, 512, {1000, 4096, 900}, 4096}},
                      UnmapCase{"Legacy", {KX_LEVEL_LEGACY, 1, 1, 512, {}, 4096}},
                      UnmapCase{"Raid0_4K", {KX_LEVEL_MIRROR, 2, 1, 4096, {}, 4096}}),
    [](const ::testing::TestParamInfo<UnmapCase>& info) { return std::string(info.param.name); });

TEST_F(Unmap, AParityArrayKeepsItsParity)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_PARITY, 1, 3, 512, {}, 4096});
    device->Capacity = 2 * 4096;
    HostRequest* unmap = NewUnmap(3, List({{0, 512}}));
    Issue(unmap);
    RunUntilIdle();
    EXPECT_EQ(unmap->completions, 1u);
    EXPECT_EQ(unmap->status, KX_STATUS_SUCCESS);
    EXPECT_TRUE(fx.busIssues.empty()) << "no member of a parity array is unmapped";
    Release(unmap);
    Finish();
}

TEST_F(Unmap, ABadListIsRefusedWhole)
{
    MakeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096});
    std::vector<uint8_t> truncated = List({{0, 8}});
    truncated.resize(20);
    std::vector<uint8_t> claimsMore = List({{0, 8}});
    claimsMore[3] = 48; // three descriptors in a list that holds one
    std::vector<uint8_t> uneven = List({{0, 8}});
    uneven[3] = 15;
    struct BadCase {
        const char* what;
        std::vector<uint8_t> list;
        uint32_t status;
    };
    const BadCase cases[] = {
        {"header only partly there", std::vector<uint8_t>(5, 0), KX_STATUS_INVALID_PARAMETER},
        {"descriptor cut short", truncated, KX_STATUS_INVALID_PARAMETER},
        {"more descriptors than received", claimsMore, KX_STATUS_INVALID_PARAMETER},
        {"descriptor length not whole", uneven, KX_STATUS_INVALID_PARAMETER},
        {"past the capacity", List({{8000, 8}, {8192, 1}}), KX_STATUS_OUT_OF_RANGE},
        {"a count that wraps", List({{UINT64_MAX - 2, 8}}), KX_STATUS_OUT_OF_RANGE},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostRequest* unmap = NewUnmap(3, c.list);
        Issue(unmap);
        RunUntilIdle();
        EXPECT_EQ(unmap->completions, 1u);
        EXPECT_EQ(unmap->status, c.status);
        EXPECT_TRUE(fx.busIssues.empty()) << "a bad list unmaps nothing, not even its good part";
        Release(unmap);
    }
    HostRequest* noDevice = NewUnmap(9, List({{0, 8}}));
    Issue(noDevice);
    RunUntilIdle();
    EXPECT_EQ(noDevice->status, KX_STATUS_NO_DEVICE);
    // The list of a request refused at the entry is the miniport's to give back.
    KX_FREE(reinterpret_cast<void*>(static_cast<uintptr_t>(noDevice->ioc->Chunk.Entry[0].Address)));
    Finish();
}

// The TRIM list of a LEGACY unit is bounded the same way: by the blocks received and by the
// unit's capacity.
TEST_F(Unmap, ABadTrimListIsRefusedWhole)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_LEGACY, 1, 1, 512, {}, 4096});
    const uint64_t capacity = device->Capacity;
    struct BadCase {
        const char* what;
        std::vector<uint8_t> list;
        uint32_t blocks;
        uint32_t status;
    };
    const BadCase cases[] = {
        {"no blocks", TrimList({{0, 8}}), 0, KX_STATUS_INVALID_PARAMETER},
        {"more blocks than received", TrimList({{0, 8}}), 2, KX_STATUS_INVALID_PARAMETER},
        {"past the capacity", TrimList({{0, 8}, {capacity - 4, 8}}), 1, KX_STATUS_OUT_OF_RANGE},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostRequest* unmap = NewUnmap(3, c.list, 0, c.blocks);
        Issue(unmap);
        RunUntilIdle();
        EXPECT_EQ(unmap->completions, 1u);
        EXPECT_EQ(unmap->status, c.status);
        EXPECT_TRUE(fx.busIssues.empty()) << "a bad list unmaps nothing, not even its good part";
        Release(unmap);
    }
    Finish();
}

// Mutated lists: whatever the bytes, the request ends once and no member sector outside the
// array's data changes.
TEST_F(Unmap, MutatedListsNeverReachBeyondTheArray)
{
    const ArrayShape shape = {KX_LEVEL_MIRROR, 2, 2, 512, {}, 1024};
    MakeArray(shape);
    const uint64_t dataStart = 256;
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        std::memset(disk->bytes.data(), 0xAB, disk->bytes.size());
    }
    std::mt19937 random(2024);
    auto draw = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> list = List({{draw(2048), 1 + draw(600)}, {draw(2048), 1 + draw(64)}});
        const uint32_t flips = 1 + random() % 4;
        for (uint32_t f = 0; f < flips; ++f) {
            list[random() % list.size()] = static_cast<uint8_t>(random());
        }
        if (random() % 4 == 0) {
            list.resize(random() % (list.size() + 1));
        }
        HostRequest* unmap = NewUnmap(3, list);
        Issue(unmap);
        RunUntilIdle();
        ASSERT_EQ(unmap->completions, 1u);
        Release(unmap);
    }
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        for (uint64_t s = 0; s < disk->sectors; ++s) {
            if (s >= dataStart && s < dataStart + 1024) {
                continue;
            }
            ASSERT_EQ(disk->Sector(s)[0], 0xAB) << "disk " << disk->device << " sector " << s;
        }
    }
    Finish();
}

} // namespace
