// A core with logical devices over fake disks, driven through the I/O entry as the miniport
// drives it, and an independent model of where each level puts a logical sector.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core_fixture.h"
#include "io_doubles.h"
#include "kx_io_engine.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"

namespace iotest {

// The shape of one array under test.
struct ArrayShape {
    uint32_t level;   // KX_LEVEL_
    uint32_t spans;   // rows
    uint32_t members; // columns per span
    uint32_t sectorSize;
    // Data sectors of each element (volumes may differ per span; 0: the same for all).
    std::vector<uint64_t> spanSectors;
    uint64_t elementSectors = 4096; // data sectors of every element unless spanSectors says
};

// Where a logical sector lives on the members: one place per copy.
struct Place {
    uint32_t span;
    uint32_t column;
    uint64_t memberSector; // relative to the element's data start
};

// The placement rules of the levels, written from their formulas (not from the code).
std::vector<Place> ModelPlaces(const ArrayShape& shape, uint64_t lba);

// Where the routing rules put a logical sector of a parity set (m >= 3 members, s spans, u
// sectors a unit): t = (m - 1) u data sectors per span row, rows of s x t; row R, span a, data
// column c at member offset R u + w; the parity of row R on column R mod m, data columns skip it.
struct ParityPlace {
    uint32_t span;
    uint32_t column;
    uint64_t memberSector;
    uint32_t parityColumn;
};
ParityPlace ModelParityPlace(const ArrayShape& shape, uint64_t lba);

// Whether [first, first + count) meets one of the (first, count) ranges a batch has taken.
inline bool Overlaps(const std::vector<std::pair<uint64_t, uint64_t>>& taken, uint64_t first,
                     uint64_t count)
{
    for (const auto& range : taken) {
        if (first < range.first + range.second && range.first < first + count) {
            return true;
        }
    }
    return false;
}
uint64_t ModelCapacity(const ArrayShape& shape);

// One batch of non-overlapping ranges over a parity array of `capacity` sectors, `unit` a unit
// and `stripe` a stripe: whole stripes (1 to maxStripes of them), single sectors, ranges inside
// one unit and ranges crossing units and stripes. Calls issue(lba, sectors, write) for each, in
// the order drawn, so that what issue draws from `random` interleaves as it always has.
template <typename Issue>
void DrawParityBatch(std::mt19937& random, uint64_t capacity, uint64_t unit, uint64_t stripe,
                     uint32_t maxStripes, Issue issue)
{
    std::vector<std::pair<uint64_t, uint64_t>> taken;
    const uint32_t count = 1 + random() % 6;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t sectors = 0;
        uint64_t lba = 0;
        switch (random() % 5) {
        case 0: // whole stripes
            sectors = stripe * (1 + random() % maxStripes);
            lba = (random() % (capacity / stripe)) * stripe;
            break;
        case 1: // single sector
            sectors = 1;
            lba = random() % capacity;
            break;
        case 2: // inside one unit
            lba = random() % capacity;
            sectors = 1 + random() % (unit - lba % unit);
            break;
        default: // anything, crossing units and stripes
            sectors = 1 + random() % (2 * stripe + unit);
            lba = random() % capacity;
            break;
        }
        sectors = std::min<uint64_t>(sectors, capacity - lba);
        if (sectors == 0 || Overlaps(taken, lba, sectors)) {
            continue;
        }
        taken.emplace_back(lba, sectors);
        const bool write = random() % 2 == 0;
        issue(lba, static_cast<uint32_t>(sectors), write);
    }
}

// A request block as the miniport hands it: no core signature, its data in host memory.
struct HostRequest {
    KX_IOC* ioc = nullptr;
    std::unique_ptr<kxtest::HostData> data;
    uint32_t completions = 0;
    uint32_t status = 0;
};

class IoTest : public ::testing::Test {
  protected:
    explicit IoTest(kxtest::CoreFixtureOptions options = {.iocs = 64, .buffers = 16});
    ~IoTest() override;

    // Builds the array at handle over fresh disks numbered from firstDisk (data at dataStart).
    KX_CORE_LOGICAL_DEVICE* MakeArray(const ArrayShape& shape, uint16_t handle = 3,
                                      uint16_t firstDisk = 10, uint64_t dataStart = 256);
    kxtest::FakeDisk& Member(uint32_t span, uint32_t column, uint16_t handle = 3);
    KX_CORE_LOGICAL_ELEMENT* Element(uint32_t span, uint32_t column, uint16_t handle = 3);
    // The member's sector memberSector past its element's data start.
    uint8_t* MemberSector(uint32_t span, uint32_t column, uint64_t memberSector,
                          uint16_t handle = 3);
    // The members of a parity array against its logical data: every data sector where the
    // layout model puts it, and every row's parity the XOR of its data, recomputed from the
    // member images. A missing column (its disk gone) is skipped; its data, rebuilt from the
    // others, must match the reference.
    void CheckParityMembers(const ArrayShape& shape, uint16_t handle, uint64_t capacity,
                            const std::vector<uint8_t>& reference, int missingColumn = -1,
                            uint32_t missingSpan = 0);
    // Keeps split children from the pool, as the start-up does (n at most 100).
    void ReserveSplitChildren(uint32_t n);
    // Physical records of the first array's member disks (column c on port c of controller 1),
    // so that a member failure can name and mark its disk. The fixture using them clears
    // KX_PhysicalDevices before they go.
    void AddMemberRecords();
    // The member-error commit's own block, kept out of the pool as the start-up does.
    void ReserveCommitBlock();

    HostRequest* NewRequest(uint16_t device, uint32_t flags, uint64_t lba, uint32_t sectors,
                            uint32_t entryBytes);
    // Issues through the entry; the request's completion is counted.
    void Issue(HostRequest* request);
    void RunUntilIdle();
    // Everything returned: requests, split children; then the fixture's leak check.
    void Finish();
    // After Finish: forgets the arrays and their disks, so that the next case builds afresh.
    void NextArray();
    // Ends one case of a loop over arrays with member records and the commit block: the block
    // came back and is given back, Finish, and the arrays and records forgotten.
    void FinishCaseWithCommitBlock();

    kxtest::CoreFixture fx;
    std::vector<std::unique_ptr<HostRequest>> requests;
    std::vector<KX_CORE_LOGICAL_DEVICE*> devices;
    std::vector<uint16_t> handles;
    std::vector<std::vector<kxtest::FakeDisk*>> memberDisks; // per device: span x columns
    std::vector<ArrayShape> shapes;
    std::vector<std::unique_ptr<uint8_t[]>> hostBlocks;
    uint32_t splitChildren = 0;
    bool finished = false;
    std::vector<std::unique_ptr<KX_CORE_PHYSICAL_DEVICE>> memberRecords;
    KX_IOC* commitBlock = nullptr;
};

uint32_t SectorSize(const ArrayShape& shape);

} // namespace iotest
